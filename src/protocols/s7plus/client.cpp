#include "protocols/s7plus/client.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "protocols/isotcp/isotcp.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

// The most a CreateObject response may carry (a CPU's session object runs to a few hundred
// bytes); a read's reply is bounded by its items: status, flags, datatype and at most ten value
// bytes each, with the header, the return value, the lists' ends and a version-3 integrity part.
constexpr std::size_t kMaxSetupReply = 8192;
constexpr std::size_t kReadReplyFixed = 512;
constexpr std::size_t kReadReplyPerItem = 24;

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = isotcp::kDefaultPort;
  if (c.slot == 0) c.slot = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (c.localTsap == 0) c.localTsap = 0x0100;
  if (c.remoteTsap == 0) {
    c.remoteTsap = static_cast<std::uint16_t>(0x0300 | ((c.rack * 32 + c.slot) & 0xFF));
  }
  return c;
}

Client::Client(Config config)
    : cfg_(WithDefaults(config)),
      link_(isotcp::kS7Plus, {.host = cfg_.host,
                              .port = static_cast<std::uint16_t>(cfg_.port),
                              .timeout = cfg_.timeout,
                              .localTsap = cfg_.localTsap,
                              .remoteTsap = cfg_.remoteTsap}) {
  // The called TSAP holds rack and slot in one byte: others would reach another CPU.
  if (config.remoteTsap == 0 && (cfg_.rack < 0 || cfg_.rack > 7)) {
    unusable_ = base::Error("rack must be 0-7");
  } else if (config.remoteTsap == 0 && (cfg_.slot < 0 || cfg_.slot > 31)) {
    unusable_ = base::Error("slot must be 0-31");
  } else if (cfg_.port < 1 || cfg_.port > 65535) {
    unusable_ = base::Error("port must be 1-65535");
  }
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  return ConnectLocked(ctx);
}

std::uint32_t Client::Session() {
  sources::ExchangeGuard lock(link_.Lock());
  return link_.ConnectedLocked() ? session_ : 0;
}

void Client::SetSequenceForTest(std::uint16_t seq) {
  sources::ExchangeGuard lock(link_.Lock());
  seq_ = seq;
}

std::uint16_t Client::NextSeq() {
  seq_ = seq_ == 0xFFFF ? 1 : static_cast<std::uint16_t>(seq_ + 1);
  return seq_;
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (link_.ConnectedLocked()) return {};
  if (unusable_) return base::Fail(*unusable_);
  if (auto opened = link_.OpenLocked(ctx); !opened) return opened;
  const std::uint16_t seq = NextSeq();
  auto reply =
      RpcLocked(ctx, kVersionSetup, BuildCreateObject(seq), kCreateObject, seq, kMaxSetupReply);
  if (!reply) {
    link_.DropLocked();
    return base::Fail(base::Wrapf(std::move(reply.error()), "s7plus: session setup"));
  }
  auto response = ParseResponseData(*reply);
  if (!response) {
    link_.DropLocked();
    return base::Fail(base::Wrapf(std::move(response.error()), "s7plus: session setup"));
  }
  session_ = response->session;
  return {};
}

base::Result<Bytes> Client::RpcLocked(const base::Context& ctx, std::uint8_t version,
                                      const Bytes& request, std::uint16_t function,
                                      std::uint16_t seq, std::size_t maxReply) {
  const base::SteadyTime deadline = link_.DeadlineLocked(ctx);
  if (auto sent = link_.SendLocked(ctx, BuildTelegram(version, request), deadline); !sent) {
    return base::Fail(std::move(sent.error()));
  }
  for (;;) {
    auto payload = link_.RecvLocked(ctx, deadline, maxReply);
    if (!payload) return payload;
    auto frame = DecodeFrame(*payload);
    if (!frame) {
      link_.DropLocked();
      return base::Fail(std::move(frame.error()));
    }
    // A keep-alive is no answer: the response is still to come, within the same deadline.
    if (frame->version == kVersionKeepAlive) continue;
    // A response too short for its header is the caller's refusal to report; one that answers
    // another request means the stream is out of step, and a late reply must never answer the
    // next read.
    if (auto header = ParseResponseData(frame->data)) {
      if (header->seq != seq || header->function != function) {
        link_.DropLocked();
        return base::Failf(
            "s7plus: response (function 0x{:04x}, sequence {}) does not answer the request "
            "(function 0x{:04x}, sequence {})",
            header->function, header->seq, function, seq);
      }
    }
    return std::move(frame->data);
  }
}

ItemResults Client::Read(const base::Context& ctx, std::span<const Item> items) {
  std::vector<Item> lowered(items.begin(), items.end());
  for (Item& item : lowered) item.type = base::AsciiLower(item.type);
  return ReadSymbols(ctx, lowered);
}

ItemResults Client::ReadSymbols(const base::Context& ctx, std::span<const Item> items) {
  auto failAll = [&](const base::Error& err) {
    return ItemResults(items.size(), base::Result<tags::AnyValue>(base::Fail(err)));
  };
  // A request too long for one telegram is refused before anything is sent: the transport would
  // refuse it and drop the link, and one such tag would keep the whole device disconnected.
  if (const std::size_t size = GetMultiRequestSize(items); size > kMaxRequestData) {
    return failAll(
        base::Errorf("s7plus: a read request of {} bytes does not fit one telegram", size));
  }
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return failAll(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected) return failAll(connected.error());
  const std::uint16_t seq = NextSeq();
  auto reply =
      RpcLocked(ctx, kVersionData, BuildGetMultiRequest(seq, session_, items), kGetMultiVariables,
                seq, kReadReplyFixed + kReadReplyPerItem * items.size());
  if (!reply) return failAll(reply.error());
  return ParseGetMultiReply(*reply, items);
}

}  // namespace tarveloquin::protocols::s7plus
