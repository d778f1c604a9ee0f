#include "protocols/dlms/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

constexpr std::size_t kWrapperHeader = 8;
constexpr std::uint16_t kWrapperVersion = 0x0001;

// Replies that carry the request's invoke-id in their third byte.
bool CarriesInvokeId(ByteView reply) {
  return reply.size() >= 3 && (reply[0] == 0xC4 || reply[0] == 0xC5 || reply[0] == 0xC7);
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.port == 0) c.port = kDefaultPort;
  if (c.client == 0) c.client = kPublicClient;
  if (c.server == 0) c.server = kManagementServer;
  if (c.auth.empty()) c.auth = "none";
  if (c.timeoutSec == 0) c.timeoutSec = 10;
  return c;
}

base::Status Config::Validate() const {
  if (host.empty()) return base::Fail("dlms: device needs a \"host\"");
  if (auth != "none" && auth != "low" && auth != "high") {
    return base::Failf("dlms: unknown authentication {} (use none, low)", base::Quote(auth));
  }
  if (auth == "low" && password.empty()) {
    return base::Fail("dlms: low-level authentication needs a \"password\"");
  }
  if (port < 1 || port > 65535) return base::Failf("dlms: port {} is outside 1-65535", port);
  return {};
}

Client::~Client() { Close(); }

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "dlms"));
  return ConnectLocked(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  if (conn_.IsOpen() && associated_) {
    const base::SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    (void)WriteLocked(base::Context(), BuildRLRQ(), deadline);
  }
  CloseLocked();
}

bool Client::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  if (conn_.PeerEnded() == platform::PeerEnd::kWhileIdle) CloseLocked();
  return associated_ && conn_.IsOpen();
}

std::uint16_t Client::ServerMaxPdu() {
  sources::ExchangeGuard lock(mu_);
  return serverMax_;
}

void Client::CloseLocked() {
  conn_.Close();
  associated_ = false;
}

std::uint8_t Client::NextInvokeId() {
  invokeId_ = static_cast<std::uint8_t>((invokeId_ + 1) & 0x0F);
  return invokeId_;
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (associated_) return {};
  if (auto ok = cfg_.Validate(); !ok) return ok;
  if (!conn_.IsOpen()) {
    const auto timeout = std::chrono::seconds(cfg_.timeoutSec);
    const auto port = static_cast<std::uint16_t>(cfg_.port);
    auto dialled = platform::TcpConn::Dial(ctx.WithDeadline(base::DeadlineOf(ctx, timeout)),
                                           cfg_.host, port, timeout);
    if (!dialled) {
      return base::Fail(base::Wrapf(std::move(dialled.error()), "dlms: connecting to {}",
                                    platform::JoinHostPort(cfg_.host, cfg_.port)));
    }
    conn_ = std::move(*dialled);
  }
  auto aarq = BuildAARQ(cfg_.auth, cfg_.password, kProposedMaxPdu, kProposedConformance);
  if (!aarq) {
    CloseLocked();
    return base::Fail(std::move(aarq.error()));
  }
  auto reply = ExchangeLocked(ctx, *aarq);
  std::fill(aarq->begin(), aarq->end(), 0);  // the password is not left in freed memory
  if (!reply) {
    CloseLocked();
    return base::Fail(std::move(reply.error()));
  }
  auto aare = ParseAARE(*reply);
  if (!aare) {
    CloseLocked();
    return base::Fail(std::move(aare.error()));
  }
  serverMax_ = aare->serverMaxPdu;
  associated_ = true;
  return {};
}

base::Status Client::WriteLocked(const base::Context& ctx, const Bytes& apdu,
                                 base::SteadyTime deadline) {
  Bytes frame;
  frame.reserve(kWrapperHeader + apdu.size());
  const std::uint16_t header[] = {kWrapperVersion, cfg_.client, cfg_.server,
                                  static_cast<std::uint16_t>(apdu.size())};
  for (std::uint16_t field : header) {
    frame.push_back(static_cast<std::uint8_t>(field >> 8));
    frame.push_back(static_cast<std::uint8_t>(field));
  }
  frame.insert(frame.end(), apdu.begin(), apdu.end());
  auto written = conn_.Write(ctx, frame, deadline);
  std::fill(frame.begin(), frame.end(), 0);
  return written;
}

base::Result<Bytes> Client::ReadLocked(const base::Context& ctx, base::SteadyTime deadline) {
  std::uint8_t header[kWrapperHeader];
  if (auto got = conn_.ReadFull(ctx, header, deadline); !got) {
    return base::Fail(base::Wrapf(std::move(got.error()), "dlms: reading wrapper header"));
  }
  const auto version = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
  if (version != kWrapperVersion) {
    return base::Failf("dlms: unexpected wrapper version 0x{:04X}", version);
  }
  const std::size_t length = static_cast<std::size_t>(header[6] << 8 | header[7]);
  if (length == 0) return base::Fail("dlms: wrapper declared a zero-length APDU");
  Bytes apdu(length);
  if (auto got = conn_.ReadFull(ctx, apdu, deadline); !got) {
    return base::Fail(base::Wrapf(std::move(got.error()), "dlms: reading APDU body"));
  }
  return apdu;
}

base::Result<Bytes> Client::ExchangeLocked(const base::Context& ctx, const Bytes& apdu) {
  if (apdu.size() > kMaxApdu) {
    return base::Failf("dlms: APDU of {} bytes does not fit the wrapper", apdu.size());
  }
  const base::SteadyTime deadline = base::DeadlineOf(ctx, std::chrono::seconds(cfg_.timeoutSec));
  if (auto sent = WriteLocked(ctx, apdu, deadline); !sent) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(sent.error()), "dlms: sending APDU"));
  }
  auto reply = ReadLocked(ctx, deadline);
  if (!reply) CloseLocked();
  return reply;
}

base::Result<Bytes> Client::RequestLocked(const base::Context& ctx, const Bytes& apdu,
                                          std::uint8_t invoke) {
  auto reply = ExchangeLocked(ctx, apdu);
  if (!reply) return reply;
  if (CarriesInvokeId(*reply) && ((*reply)[2] & 0x0F) != (invoke & 0x0F)) {
    CloseLocked();
    return base::Fail(base::Error(fmt::format("dlms: reply invoke-id {} does not match request {}",
                                              (*reply)[2] & 0x0F, invoke & 0x0F),
                                  &base::kLostConnection));
  }
  return reply;
}

base::Result<Value> Client::Get(const base::Context& ctx, const AttributeDescriptor& d) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "dlms"));
  if (auto ok = ConnectLocked(ctx); !ok) return base::Fail(std::move(ok.error()));
  const std::uint8_t invoke = NextInvokeId();
  auto reply = RequestLocked(ctx, BuildGetRequestNormal(invoke, d), invoke);
  if (!reply) return base::Fail(std::move(reply.error()));
  auto parsed = ParseGetResponse(*reply);
  if (!parsed) return base::Fail(base::Wrapf(std::move(parsed.error()), "reading {}", d.String()));
  if (!parsed->block) return std::move(parsed->value);
  Bytes collected = std::move(parsed->data);
  std::uint32_t blocks = 1;
  std::uint32_t acknowledged = parsed->blockNumber;
  bool last = parsed->last;
  while (!last) {
    if (collected.size() > kMaxBlockBytes || blocks >= kMaxBlocks) {
      return base::Failf("dlms: block transfer of {} is too long", d.String());
    }
    auto next = RequestLocked(ctx, BuildGetRequestNext(invoke, acknowledged), invoke);
    if (!next) return base::Fail(std::move(next.error()));
    std::uint32_t seen = 0;
    auto part = ParseGetResponse(*next, &seen);
    if (!part) {
      return base::Fail(
          base::Wrapf(std::move(part.error()), "reading {} (block {})", d.String(), seen));
    }
    if (!part->block)
      return base::Fail("dlms: meter ended a block transfer with a non-block response");
    collected.insert(collected.end(), part->data.begin(), part->data.end());
    ++blocks;
    acknowledged = part->blockNumber;
    last = part->last;
  }
  if (collected.size() > kMaxBlockBytes) {
    return base::Failf("dlms: block transfer of {} is too long", d.String());
  }
  auto decoded = Decode(collected);
  if (!decoded) {
    return base::Fail(
        base::Wrapf(std::move(decoded.error()), "decoding blocked response for {}", d.String()));
  }
  return std::move(decoded->value);
}

base::Result<Client::Register> Client::GetRegister(const base::Context& ctx, const Obis& obis) {
  auto value = Get(ctx, {.classId = kRegisterClass, .instance = obis, .attribute = 2});
  if (!value) return base::Fail(std::move(value.error()));
  Register out;
  if (!value->Number(out.value)) {
    return base::Failf("dlms: register {} returned a non-numeric {}", obis.String(),
                       TypeName(value->type));
  }
  auto scaler = Get(ctx, {.classId = kRegisterClass, .instance = obis, .attribute = 3});
  if (!scaler) {
    // A meter that refuses the scaler_unit gives the number as it stands; a failed exchange is
    // a failed read.
    if (base::Is(scaler.error(), kRefused)) return out;
    return base::Fail(std::move(scaler.error()));
  }
  auto su = ParseScalerUnit(*scaler);
  if (!su) return out;
  out.value = su->Apply(out.value);
  out.scalerUnit = std::move(*su);
  return out;
}

base::Status Client::Set(const base::Context& ctx, const AttributeDescriptor& d, const Value& v) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "dlms"));
  if (auto ok = ConnectLocked(ctx); !ok) return ok;
  const std::uint8_t invoke = NextInvokeId();
  auto request = BuildSetRequestNormal(invoke, d, v);
  if (!request) return base::Fail(std::move(request.error()));
  auto reply = RequestLocked(ctx, *request, invoke);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (auto ok = ParseSetResponse(*reply); !ok) {
    return base::Fail(base::Wrapf(std::move(ok.error()), "writing {}", d.String()));
  }
  return {};
}

base::Status Client::Action(const base::Context& ctx, std::uint16_t classId, const Obis& obis,
                            std::int8_t method, const std::optional<Value>& params,
                            ActionReply& out) {
  out = {};
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "dlms"));
  if (auto ok = ConnectLocked(ctx); !ok) return ok;
  const std::uint8_t invoke = NextInvokeId();
  auto request = BuildActionRequestNormal(invoke, classId, obis, method, params);
  if (!request) return base::Fail(std::move(request.error()));
  auto reply = RequestLocked(ctx, *request, invoke);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (auto ok = ParseActionResponse(*reply, out); !ok) {
    return base::Fail(
        base::Wrapf(std::move(ok.error()), "invoking method {} on {}", int{method}, obis.String()));
  }
  return {};
}

}  // namespace tarveloquin::protocols::dlms
