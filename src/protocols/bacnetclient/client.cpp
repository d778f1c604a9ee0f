#include "protocols/bacnetclient/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "platform/resolver.hpp"
#include "protocols/bacnet/frames.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

// Each read takes one datagram of at most this size.
constexpr std::size_t kDatagramBuffer = 1500;

// The earlier of `end` and the context's deadline.
base::SteadyTime ClampToContext(const base::Context& ctx, base::SteadyTime end) {
  if (auto d = ctx.Deadline(); d && *d < end) return *d;
  return end;
}

// The invoke id a failed reply answers. A segmented ComplexACK carries its own in octet 1, though
// the parser leaves it 0: it ends its exchange with the parser's text instead of being waited out.
std::uint8_t ReplyInvokeId(const bacnet::APDU& pdu, ByteView apdu) {
  if (pdu.pduType == bacnet::kComplexAck && apdu.size() >= 3) return apdu[1];
  return pdu.invokeId;
}

base::Error LockError(const base::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return base::Error("bacnet: waiting for the device's connection", &base::kTimeout);
}

}  // namespace

base::Status Config::Validate() const {
  if (host.empty()) return base::Fail("bacnet: device needs a \"host\"");
  if (network != 0 && mac.empty())
    return base::Failf("bacnet: routing to network {} needs a \"mac\" address", network);
  return {};
}

std::uint8_t Client::NextInvokeID() {
  return static_cast<std::uint8_t>(invokeId_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::uint8_t Client::PeekInvokeID() const {
  return static_cast<std::uint8_t>(invokeId_.load(std::memory_order_relaxed) + 1);
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (conn_.IsOpen()) return {};
  if (auto st = cfg_.Validate(); !st) return st;
  auto eps = platform::SystemResolver().Resolve(ctx, cfg_.host, std::to_string(cfg_.port),
                                                {.socktype = SOCK_DGRAM});
  if (!eps)
    return base::Fail(base::Wrapf(std::move(eps.error()), "bacnet: resolving {}", cfg_.host));
  const platform::Endpoint& ep = eps->front();
  auto sock = platform::UdpSocket::Listen(ctx, ep.family == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
  if (!sock)
    return base::Fail(base::Wrapf(std::move(sock.error()), "bacnet: opening a UDP socket"));
  conn_ = std::move(*sock);
  addr_ = platform::UdpPeer{.addr = ep.addr, .len = ep.len};
  addrText_ = ep.ToString();
  return {};
}

base::Result<Reply> Client::Request(const base::Context& ctx, ByteView apdu, std::uint8_t id,
                                    Refusal* refusal) {
  sources::ExchangeGuard guard(mu_, ctx);
  if (!guard.Held()) return base::Fail(LockError(ctx));
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  const Bytes datagram = WrapBVLC(bacnet::kOriginalUnicast,
                                  BuildNPDU(apdu, true, cfg_.network, bacnet::ParseMAC(cfg_.mac)));
  const base::Duration wait = std::chrono::seconds(cfg_.timeoutSec);
  const base::Error silent(
      fmt::format("bacnet: no reply from {} within {}", addrText_, base::FormatDuration(wait)),
      &base::kTimeout);
  for (int attempt = 0; attempt <= cfg_.retries; ++attempt) {
    if (ctx.Done()) break;
    if (auto st = conn_.SendTo(datagram, addr_); !st)
      return base::Fail(base::Wrapf(std::move(st.error()), "bacnet: sending request"));
    const base::SteadyTime end = ClampToContext(ctx, std::chrono::steady_clock::now() + wait);
    while (std::chrono::steady_clock::now() < end) {
      std::array<std::uint8_t, kDatagramBuffer> buf;
      platform::UdpPeer from;
      auto n = conn_.ReceiveFrom(ctx, buf, end, from);
      if (!n) break;
      // Only the device (or its router) answers this exchange.
      if (from.ToString() != addrText_) continue;
      auto inner = bacnet::UnwrapBVLC(ByteView(buf.data(), *n));
      if (!inner || inner->empty()) continue;
      bacnet::APDU pdu = bacnet::ParseAPDU(*inner);
      if (pdu.error) {
        if (ReplyInvokeId(pdu, *inner) != id) continue;
        if (refusal != nullptr) {
          const bool reasoned =
              pdu.pduType == bacnet::kRejectPdu || pdu.pduType == bacnet::kAbortPdu;
          *refusal =
              Refusal{.pduType = pdu.pduType,
                      .reason = reasoned && inner->size() >= 3 ? (*inner)[2] : std::uint8_t{0},
                      .error = pdu.deviceError};
        }
        return base::Fail(std::move(*pdu.error));
      }
      if (pdu.pduType == bacnet::kUnconfirmedRequest || pdu.invokeId != id) continue;
      return Reply{.pduType = pdu.pduType,
                   .invokeId = pdu.invokeId,
                   .service = pdu.service,
                   .data = Bytes(pdu.data.begin(), pdu.data.end())};
    }
  }
  return base::Fail(silent);
}

base::Result<bacnet::Value> Client::ReadProperty(const base::Context& ctx, const PropertyRef& ref) {
  const std::uint8_t id = NextInvokeID();
  const Bytes apdu = BuildReadProperty(id, ref);
  auto reply = Request(ctx, apdu, id);
  if (!reply) return base::Fail(base::Wrapf(std::move(reply.error()), "reading {}", ref.String()));
  // Another service's acknowledgement answers no request of this client: it does not read.
  if (reply->service != bacnet::kServiceReadProperty) {
    return base::Fail(
        base::Errorf("bacnet: expected a ReadProperty ACK, got service {}", reply->service)
            .WithKind(sources::kUnreadAnswer));
  }
  auto v = ParseReadPropertyACK(reply->data);
  if (!v) return base::Fail(base::Wrapf(std::move(v.error()), "reading {}", ref.String()));
  return v;
}

base::Status Client::WriteProperty(const base::Context& ctx, const PropertyRef& ref,
                                   const bacnet::Value& value, std::uint8_t priority) {
  const std::uint8_t id = NextInvokeID();
  auto apdu = BuildWriteProperty(id, ref, priority, value);
  if (!apdu) return base::Fail(std::move(apdu.error()));
  auto reply = Request(ctx, *apdu, id);
  if (!reply) return base::Fail(base::Wrapf(std::move(reply.error()), "writing {}", ref.String()));
  if (reply->pduType != bacnet::kSimpleAck) {
    return base::Failf("bacnet: expected a SimpleACK for WriteProperty, got PDU type {}",
                       reply->pduType);
  }
  return {};
}

base::Status Client::Relinquish(const base::Context& ctx, const PropertyRef& ref,
                                std::uint8_t priority) {
  if (priority < kMinPriority || priority > kMaxPriority) {
    return base::Failf("bacnet: relinquish needs a priority of {}-{}, got {}", kMinPriority,
                       kMaxPriority, priority);
  }
  return WriteProperty(ctx, ref, bacnet::Value{}, priority);
}

base::Status Client::ReadPropertyMultiple(const base::Context& ctx,
                                          const std::vector<PropertyRef>& refs,
                                          std::vector<PropertyResult>& out, Refusal* refusal) {
  auto apdu = BuildReadPropertyMultiple(PeekInvokeID(), refs);
  if (!apdu) return base::Fail(std::move(apdu.error()));
  const std::uint8_t id = NextInvokeID();
  (*apdu)[2] = id;
  auto reply = Request(ctx, *apdu, id, refusal);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (reply->service != bacnet::kServiceReadPropertyMultiple) {
    return base::Fail(
        base::Errorf("bacnet: expected a ReadPropertyMultiple ACK, got service {}", reply->service)
            .WithKind(kReplyUnread));
  }
  auto parsed = ParseReadPropertyMultipleACK(reply->data, out);
  if (!parsed) return base::Fail(parsed.error().WithKind(kReplyUnread));
  return {};
}

base::Status Client::WritePropertyMultiple(const base::Context& ctx,
                                           const std::vector<WriteSpec>& specs) {
  auto apdu = BuildWritePropertyMultiple(PeekInvokeID(), specs);
  if (!apdu) return base::Fail(std::move(apdu.error()));
  const std::uint8_t id = NextInvokeID();
  (*apdu)[2] = id;
  auto reply = Request(ctx, *apdu, id);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (reply->pduType != bacnet::kSimpleAck) {
    return base::Failf("bacnet: expected a SimpleACK for WritePropertyMultiple, got PDU type {}",
                       reply->pduType);
  }
  return {};
}

base::Result<std::vector<IAm>> Client::WhoIs(const base::Context& ctx, std::int32_t low,
                                             std::int32_t high, base::Duration wait) {
  sources::ExchangeGuard guard(mu_, ctx);
  if (!guard.Held()) return base::Fail(LockError(ctx));
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  const Bytes apdu = BuildWhoIs(low, high);
  const Bytes datagram = WrapBVLC(bacnet::kOriginalBroadcast,
                                  BuildNPDU(apdu, false, cfg_.network, bacnet::ParseMAC(cfg_.mac)));
  if (auto st = conn_.SendTo(datagram, addr_); !st)
    return base::Fail(base::Wrapf(std::move(st.error()), "bacnet: sending Who-Is"));
  if (wait <= base::Duration::zero()) wait = std::chrono::seconds(2);
  const base::SteadyTime end = ClampToContext(ctx, std::chrono::steady_clock::now() + wait);
  std::vector<IAm> out;
  while (std::chrono::steady_clock::now() < end) {
    std::array<std::uint8_t, kDatagramBuffer> buf;
    platform::UdpPeer from;
    auto n = conn_.ReceiveFrom(ctx, buf, end, from);
    if (!n) break;
    auto inner = bacnet::UnwrapBVLC(ByteView(buf.data(), *n));
    if (!inner || inner->empty()) continue;
    bacnet::APDU pdu = bacnet::ParseAPDU(*inner);
    if (pdu.error || pdu.pduType != bacnet::kUnconfirmedRequest ||
        pdu.service != bacnet::kServiceIAm)
      continue;
    auto iam = ParseIAm(pdu.data);
    if (!iam) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const IAm& a) {
      return a.device.instance == iam->device.instance;
    });
    if (seen) continue;
    iam->address = from.ToString();
    out.push_back(std::move(*iam));
  }
  return out;
}

std::string Client::LocalAddr() {
  sources::ExchangeGuard guard(mu_);
  return conn_.IsOpen() ? conn_.LocalAddress() : std::string();
}

void Client::Close() {
  sources::ExchangeGuard guard(mu_);
  conn_.Close();
}

}  // namespace tarveloquin::protocols::bacnetclient
