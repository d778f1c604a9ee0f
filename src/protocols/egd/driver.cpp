#include "protocols/egd/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/udp.hpp"
#include "sources/helpers.hpp"
#include "sources/polled.hpp"
#include "sources/pushed.hpp"

namespace tarveloquin::protocols::egd {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("listen port must be 1-65535");
  std::string host(base::TrimSpace(d.host));
  if (host.empty()) host = "0.0.0.0";
  const auto port = sources::PortOr(d.port, kDefaultPort);
  return Config{platform::JoinHostPort(host, port)};
}

base::Result<ExchangeSink> ExchangeSink::Of(const std::vector<project::Tag>& tags,
                                            diag::LogFn logf) {
  ExchangeSink sink;
  sink.logf_ = std::move(logf);
  for (const project::Tag& t : tags) {
    auto a = ParseAddr(t.source.path);
    if (!a) return base::Fail(std::move(a.error()));
    sink.cuts_[a->exchange].push_back(
        {.key = SampleKey(*a),
         .offset = a->offset,
         .size = static_cast<std::size_t>(sources::ByteCount(t.dataType))});
  }
  return sink;
}

void ExchangeSink::Take(ByteView datagram, std::string_view source,
                        const sources::Deliver& deliver) {
  auto x = Decode(datagram, source);
  if (!x) return;
  auto it = cuts_.find(x->exchangeId);
  if (it == cuts_.end()) return;
  // Exchange ids belong to their producer: two producers of one id feed the same tags by turns.
  auto [first, added] = producers_.try_emplace(x->exchangeId, x->producerId);
  if (!added && first->second != x->producerId && warned_.insert(x->exchangeId).second) {
    diag::Logf(logf_, "warning", "egd: exchange {} comes from {} and {}; their values mix",
               x->exchangeId, first->second, x->producerId);
  }
  const std::size_t length = x->data.size();
  for (const Cut& c : it->second) {
    // Compared without adding, so no offset overflows.
    const auto offset = static_cast<std::uint64_t>(c.offset);
    if (offset > length || c.size > length - offset) continue;
    auto words = sources::LittleEndianWords(
        ByteView(x->data).subspan(static_cast<std::size_t>(offset), c.size), 2);
    if (!words) continue;
    sources::Sample s;
    s.key = c.key;
    s.words = std::move(*words);
    deliver(std::move(s));
  }
}

base::Status ExchangeListener::Run(const base::Context& ctx, sources::Deliver deliver) {
  if (auto parts = platform::SplitHostPort(addr_); !parts) {
    return base::Fail(base::Wrapf(std::move(parts.error()), "egd: resolving {}", addr_));
  }
  auto socket = platform::UdpSocket::Listen(ctx, addr_);
  if (!socket) return base::Fail(base::Wrapf(std::move(socket.error()), "egd: listen {}", addr_));
  for (;;) {
    platform::UdpPeer from;
    auto n = socket->ReceiveFrom(ctx, buf_,
                                 std::chrono::steady_clock::now() + std::chrono::hours(1), from);
    if (ctx.Done()) return {};
    if (!n) {
      if (base::IsTimeout(n.error())) continue;
      // A socket that fails is bound again by the pushed driver rather than left silent.
      return base::Fail(base::Wrapf(std::move(n.error()), "egd: receiving on {}", addr_));
    }
    sink_.Take(ByteView(buf_.data(), *n), from.ToString(), deliver);
  }
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<Config>> devices,
    const sources::Deps& deps) {
  sources::PushedSpec<Config> spec{
      .name = "egd",
      .bind = [logf = deps.logf](const sources::Configured<Config>& d,
                                 const std::vector<project::Tag>& tags)
          -> base::Result<std::unique_ptr<sources::Listener>> {
        auto sink = ExchangeSink::Of(tags, logf);
        if (!sink) return base::Fail(std::move(sink.error()));
        return std::make_unique<ExchangeListener>(d.config.bindAddr, std::move(*sink));
      },
      .key = [](const project::Tag& t) -> base::Result<std::string> {
        auto a = ParseAddr(t.source.path);
        if (!a) return base::Fail(std::move(a.error()));
        return SampleKey(*a);
      },
      .link = [](const sources::Configured<Config>& d) { return "udp " + d.config.bindAddr; },
  };
  return sources::NewPushed(spec, project, devices, deps);
}

sources::DriverKind<Config> EgdKind() {
  return {.addressing = sources::Addressing::kText,
          .protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .make = NewDriver};
}

}  // namespace tarveloquin::protocols::egd
