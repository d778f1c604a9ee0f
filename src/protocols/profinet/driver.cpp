#include "protocols/profinet/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::profinet {

using namespace std::chrono_literals;

base::Status Conn::Connect(const base::Context& ctx) {
  ok_ = false;
  auto im0 = c_.ReadIM0(ctx);
  if (!im0) return base::Fail(im0.error());
  ok_ = true;
  return {};
}

void Conn::Close() {
  c_.Close();
  ok_ = false;
}

base::Result<std::vector<std::uint16_t>> WordsOf(const IOData& io, const Ref& ref) {
  if (io.data.size() < static_cast<std::size_t>(ref.byte + ref.bytes)) {
    return base::Failf("profinet: slot {} subslot {} has {} bytes of data; byte {} is past them",
                       ref.slot, ref.subslot, io.data.size(), ref.byte);
  }
  auto first = io.data.begin() + ref.byte;
  if (ref.bytes == 1) return std::vector<std::uint16_t>{*first};
  std::vector<std::uint16_t> words;
  for (int i = 0; i < ref.bytes; i += 2) {
    const std::uint8_t hi = first[i];
    const std::uint8_t lo = i + 1 < ref.bytes ? first[i + 1] : 0;
    words.push_back(static_cast<std::uint16_t>(hi << 8 | lo));
  }
  return words;
}

base::Result<std::vector<std::uint16_t>> Conn::Read(const base::Context& ctx, const Ref& ref) {
  auto io =
      ref.outputs ? c_.Outputs(ctx, ref.slot, ref.subslot) : c_.Inputs(ctx, ref.slot, ref.subslot);
  if (!io) {
    // A network failure (a silent or unreachable device) brings a reconnection; a refusal or a
    // short record fails this tag only.
    if (base::IsTimeout(io.error()) || base::IsLostConnection(io.error())) ok_ = false;
    // An answer that does not read proves no more than silence would.
    if (base::Is(io.error(), kUnreadRecord)) {
      return base::Fail(io.error().WithKind(sources::kUnreadAnswer));
    }
    return base::Fail(io.error());
  }
  if (!io->good) {
    return base::Failf("profinet: slot {} subslot {} data is {} (IOPS 0x{:02X})", ref.slot,
                       ref.subslot, io->state, io->iops);
  }
  return WordsOf(*io, ref);
}

base::Result<Config> ConfigOf(const project::Device& d) {
  Config c;
  c.station = std::string(base::TrimSpace(d.station));
  c.mac = std::string(base::TrimSpace(d.mac));
  c.ip = std::string(base::TrimSpace(d.host));
  if (d.port < 0 || d.port > 65535) return base::Fail("profinet: port must be 1-65535");
  c.interface = std::string(base::TrimSpace(d.interface));
  if (c.interface.empty()) c.interface = "eth0";
  c.rpcPort = d.port > 0 ? static_cast<int>(d.port) : kDefaultRpcPort;
  c.timeout = d.limits.timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                                     : base::Duration(2000ms);
  return c;
}

std::string LinkOf(const project::Device& d) {
  std::string who(base::TrimSpace(d.station));
  if (who.empty()) who = std::string(base::TrimSpace(d.mac));
  if (who.empty()) who = d.host;
  std::string on(base::TrimSpace(d.interface));
  if (on.empty()) on = "eth0";
  return fmt::format("{} on {}", who, on);
}

sources::PolledKind<Config, Ref> PolledProfinet() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "profinet",
              .dial = [](const sources::Configured<Config>& c)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                // Only this device fails; the others of the run go on.
                if (c.config.station.empty() && c.config.mac.empty() && c.config.ip.empty()) {
                  return base::Fail("profinet: the device needs a station name, a MAC or an IP");
                }
                return std::make_unique<Conn>(c.config);
              },
              .parse = [](const project::Tag& t) -> base::Result<Ref> {
                return ParseRef(t.source.path, t.dataType, sources::WordCount(t.dataType));
              },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Ref& ref) -> base::Result<sources::Reading> {
                auto words = static_cast<Conn&>(conn).Read(ctx, ref);
                if (!words) return base::Fail(words.error());
                return sources::Reading{std::move(*words)};
              },
              .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
          }};
}

}  // namespace tarveloquin::protocols::profinet
