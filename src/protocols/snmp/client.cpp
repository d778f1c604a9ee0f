#include "protocols/snmp/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/tcp.hpp"
#include "protocols/snmp/v3.hpp"
#include "sources/answered.hpp"
#include "sources/refusal.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

// The usmStatsUnknownEngineIDs counter: the one Report that may move the engine values without
// authentication.
constexpr std::string_view kUnknownEngineIdOid = ".1.3.6.1.6.3.15.1.1.4.0";
// The usmStatsNotInTimeWindows counter: the agent's clock has moved on from our estimate.
constexpr std::string_view kNotInTimeWindowOid = ".1.3.6.1.6.3.15.1.1.2.0";

constexpr std::size_t kMaxDatagram = 65535;

bool NeedsAuth(const USMConfig& user) {
  return user.securityLevel == kAuthNoPriv || user.securityLevel == kAuthPriv;
}

bool ReportsCounter(const Pdu& report, std::string_view oid) {
  for (const VarBind& vb : report.varBinds) {
    if (vb.oid.String() == oid) return true;
  }
  return false;
}

std::int32_t RandomStart() {
  std::random_device rd;
  return static_cast<std::int32_t>(rd() % (1u << 20));
}

// The silence of an agent: kNoReply, and a time-out for callers that tell time-outs apart.
base::Error NoReply(std::string text, base::Error timeout) {
  return base::Error::Wrap(std::move(text), std::move(timeout), &kNoReply);
}

std::vector<VarBind> NullBindings(const std::vector<OID>& oids) {
  std::vector<VarBind> out;
  out.reserve(oids.size());
  for (const OID& oid : oids) out.push_back({.oid = oid, .tag = kTagNull});
  return out;
}

}  // namespace

std::string VersionName(Version v) {
  switch (v) {
    case Version::kV1:
      return "v1";
    case Version::kV2c:
      return "v2c";
    case Version::kV3:
      return "v3";
  }
  return fmt::format("version-{}", static_cast<int>(v));
}

base::Status Config::Validate() const {
  if (host.empty()) return base::Fail("snmp: device needs a \"host\"");
  auto v = ParseVersion(version);
  if (!v) return base::Fail(v.error());
  if (*v == Version::kV3) return usm.Validate();
  return {};
}

Config WithDefaults(Config cfg) {
  if (cfg.port == 0) cfg.port = 161;
  if (cfg.version.empty()) cfg.version = "v2c";
  if (cfg.community.empty()) cfg.community = "public";
  if (cfg.timeoutSec <= 0) cfg.timeoutSec = 5;
  if (cfg.retries <= 0) cfg.retries = 2;
  USMConfig& u = cfg.usm;
  if (u.securityLevel.empty()) {
    if (u.authPassword.empty()) {
      u.securityLevel = kNoAuthNoPriv;
    } else if (!u.privPassword.empty()) {
      u.securityLevel = kAuthPriv;
    } else {
      u.securityLevel = kAuthNoPriv;
    }
  }
  if (u.authProtocol.empty()) u.authProtocol = "SHA";
  if (u.privProtocol.empty()) u.privProtocol = "AES";
  return cfg;
}

Client::Client(Config cfg, const platform::Resolver& resolver)
    : cfg_(WithDefaults(std::move(cfg))),
      version_(ParseVersion(cfg_.version).value_or(Version::kV1)),
      resolver_(resolver),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::SystemClock()),
      reqId_(RandomStart()),
      msgId_(RandomStart()) {}

Client::~Client() = default;

std::int32_t Client::NextRequestId() {
  reqId_ = reqId_ >= INT32_MAX ? 1 : reqId_ + 1;
  if (reqId_ <= 0) reqId_ = 1;
  return reqId_;
}

std::int32_t Client::NextMsgId() {
  msgId_ = msgId_ >= INT32_MAX ? 1 : msgId_ + 1;
  if (msgId_ <= 0) msgId_ = 1;
  return msgId_;
}

void Client::Close() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (conn_) return {};
  if (auto st = cfg_.Validate(); !st) return st;
  const std::string address = platform::JoinHostPort(cfg_.host, cfg_.port);
  auto sock = platform::UdpSocket::Dial(ctx, address, resolver_);
  if (!sock) {
    if (ctx.Done()) return base::Fail(sock.error());
    return base::Fail(base::Wrapf(sock.error(), "snmp: resolving {}", cfg_.host));
  }
  conn_.emplace(std::move(*sock));
  addr_ = address;
  buf_.resize(kMaxDatagram);
  return {};
}

base::Status Client::ExchangeLocked(const base::Context& ctx, ByteView datagram, const Take& take) {
  const auto timeout = std::chrono::seconds(cfg_.timeoutSec);
  const auto started = std::chrono::steady_clock::now();
  base::Error last("");
  for (std::int64_t attempt = 0; attempt <= cfg_.retries; ++attempt) {
    if (auto st = conn_->Send(datagram); !st) {
      return base::Fail(base::Wrapf(st.error(), "snmp: sending request"));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto n = conn_->Receive(ctx, buf_, deadline);
      if (!n) {
        // The caller's time ran out while the agent kept silent: said as the silence it is,
        // with how long it lasted (a stop stays the stop).
        if (ctx.Done() && ctx.Err() && base::Is(*ctx.Err(), base::kDeadlineExceeded)) {
          return base::Fail(NoReply(
              fmt::format(
                  "snmp: no reply from {} within {} (the time allowed ran out)", addr_,
                  base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started))),
              *ctx.Err()));
        }
        if (ctx.Done()) return base::Fail(n.error());
        // An ICMP refusal ends the wait at once: nothing listens on the agent's port. Said as
        // such, since "no reply within" would send the user after a slow agent.
        if (base::Is(n.error(), platform::kConnectionRefused)) {
          last = base::Error::Wrap(
              fmt::format("snmp: {} refused the request (no SNMP agent listens on that UDP port)",
                          addr_),
              n.error());
        } else {
          std::string text =
              fmt::format("snmp: no reply from {} within {}s", addr_, cfg_.timeoutSec);
          last = NoReply(text, base::Error(text, &base::kTimeout));
        }
        break;
      }
      auto taken = take(ByteView(buf_.data(), *n));
      if (!taken) return base::Fail(taken.error());
      if (*taken) return {};
    }
  }
  return base::Fail(last);
}

base::Result<Pdu> Client::RequestCommunityLocked(const base::Context& ctx, const Bytes& pdu,
                                                 std::int32_t requestId) {
  const Bytes message =
      EncodeCommunityMessage(static_cast<std::int64_t>(version_), cfg_.community, pdu);
  Pdu answer;
  auto st = ExchangeLocked(ctx, message, [&](ByteView datagram) -> base::Result<bool> {
    // An answer that does not decode says no more of the agent than silence.
    auto msg = DecodeCommunityMessage(datagram);
    if (!msg) return base::Fail(std::move(msg.error()).WithKind(sources::kUnreadAnswer));
    auto decoded = DecodePDU(msg->pdu);
    if (!decoded) return base::Fail(std::move(decoded.error()).WithKind(sources::kUnreadAnswer));
    if (decoded->requestId != requestId) return false;  // a late answer to another request
    answer = std::move(*decoded);
    return true;
  });
  if (!st) return base::Fail(st.error());
  return answer;
}

base::Status Client::DiscoverEngineLocked(const base::Context& ctx) {
  if (!engine_.Get().id.empty()) return {};
  const std::int32_t requestId = NextRequestId();
  const std::int32_t msgId = NextMsgId();
  const USMConfig none{.securityLevel = std::string(kNoAuthNoPriv)};
  auto message =
      BuildV3Message(msgId, kMaxMessageSize, {}, {}, true, none, {},
                     BuildScopedPDU({}, "", EncodePDU(kGetRequest, requestId, 0, 0, 0, 0, {})));
  if (!message) return base::Fail(base::Wrapf(message.error(), "snmp: v3 engine discovery"));
  UsmParams found;
  auto st = ExchangeLocked(ctx, *message, [&](ByteView datagram) -> base::Result<bool> {
    auto msg = ParseV3Message(datagram);
    if (!msg) return base::Fail(std::move(msg.error()).WithKind(sources::kUnreadAnswer));
    if (msg->msgID != msgId) return false;
    found = std::move(msg->params);
    return true;
  });
  if (!st) {
    if (ctx.Done()) return st;
    return base::Fail(base::Wrapf(st.error(), "snmp: v3 engine discovery"));
  }
  if (found.engineID.empty()) return base::Fail("snmp: v3 engine discovery returned no engine id");
  engine_.SetEngine(found.engineID, found.boots, found.time);
  engineNotedAt_ = clock_.Steady();
  return {};
}

EngineCache::Engine Client::EstimatedEngineLocked() const {
  EngineCache::Engine engine = engine_.Get();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - engineNotedAt_).count();
  const std::int64_t time =
      static_cast<std::int64_t>(engine.time) + std::max<std::int64_t>(0, elapsed);
  engine.time = static_cast<std::int32_t>(std::min<std::int64_t>(time, INT32_MAX));
  return engine;
}

void Client::NoteEngineTimeLocked(std::int32_t boots, std::int32_t time) {
  engine_.SetTime(boots, time);
  engineNotedAt_ = clock_.Steady();
}

base::Result<Pdu> Client::RequestV3Locked(const base::Context& ctx, const Bytes& pdu) {
  for (bool rediscovered = false;; rediscovered = true) {
    const bool cached = !engine_.Get().id.empty();
    if (auto st = DiscoverEngineLocked(ctx); !st) return base::Fail(st.error());
    Again again = Again::kNo;
    auto answer = ExchangeV3Locked(ctx, pdu, again);
    // No answer with an engine learnt earlier: the agent may be another engine now that drops
    // requests naming the old one without a Report. The next request discovers it again (one
    // unauthenticated exchange, which a silent agent fails as it would the request).
    if (!answer && cached && !ctx.Done() && base::Is(answer.error(), kNoReply)) {
      engine_.Forget();
      return answer;
    }
    // The agent told us, authenticated, where its clock stands: the request goes out once more
    // with those values. A second such Report is the agent's to explain.
    if (answer && again == Again::kTime) answer = ExchangeV3Locked(ctx, pdu, again);
    // The agent is another engine now (restarted with a new id): what was learnt of the old one,
    // keys included, is of no use. Discovered again, the request goes out once more; a second
    // such Report is the agent's to explain.
    if (answer && again == Again::kEngine && !rediscovered) {
      engine_.Forget();
      continue;
    }
    if (!answer) return answer;
    // A Report here is the agent's security layer refusing the request (an unknown user, a wrong
    // digest, a level the user does not have), not an answer to it.
    if (answer->type == kReport) {
      base::Error report = ReportError(*answer);
      std::string text = report.Message();
      return base::Fail(
          base::Error::Wrap(std::move(text), std::move(report), &sources::kCredentialsRefused));
    }
    return answer;
  }
}

base::Result<Pdu> Client::ExchangeV3Locked(const base::Context& ctx, const Bytes& pdu,
                                           Again& again) {
  again = Again::kNo;
  const EngineCache::Engine engine = EstimatedEngineLocked();
  const USMConfig& user = cfg_.usm;
  const UsmKeys keys = engine_.KeysFor(engine.id, user);
  const Bytes contextEngine = user.contextEngineID.empty()
                                  ? engine.id
                                  : Bytes(user.contextEngineID.begin(), user.contextEngineID.end());
  const Bytes scoped = BuildScopedPDU(contextEngine, user.contextName, pdu);
  const std::int32_t msgId = NextMsgId();
  auto message = BuildV3Message(msgId, kMaxMessageSize, keys.auth, keys.priv, true, user,
                                {.engineID = engine.id,
                                 .boots = engine.boots,
                                 .time = engine.time,
                                 .userName = user.userName},
                                scoped);
  if (!message) return base::Fail(message.error());

  Pdu answer;
  auto st = ExchangeLocked(ctx, *message, [&](ByteView datagram) -> base::Result<bool> {
    auto msg = ParseV3Message(datagram);
    if (!msg) return base::Fail(std::move(msg.error()).WithKind(sources::kUnreadAnswer));
    if (msg->msgID != msgId) return false;
    const bool hasAuth = (msg->flags & kFlagAuth) != 0;
    if (NeedsAuth(user) && hasAuth) {
      if (auto ok = VerifyAuth(keys.auth, datagram, msg->params.authParams, msg->authOffset, user);
          !ok) {
        return base::Fail(ok.error());
      }
    }
    Bytes plain;
    if (msg->encrypted) {
      auto decrypted = DecryptScopedPDU(keys.priv, msg->data, user, msg->params);
      if (!decrypted) return base::Fail(decrypted.error());
      plain = std::move(*decrypted);
    } else {
      plain = std::move(msg->data);
    }
    auto sp = ParseScopedPDU(plain);
    if (!sp) return base::Fail(std::move(sp.error()).WithKind(sources::kUnreadAnswer));
    auto decoded = DecodePDU(sp->pdu);
    if (!decoded) return base::Fail(std::move(decoded.error()).WithKind(sources::kUnreadAnswer));
    // Where the user authenticates, only a Report may come back without authentication.
    if (NeedsAuth(user) && !hasAuth && decoded->type != kReport) return false;
    const bool authenticated = NeedsAuth(user) && hasAuth;
    const EngineCache::Engine learnt = engine_.Get();
    if (decoded->type == kReport) {
      const bool unknownEngine = ReportsCounter(*decoded, kUnknownEngineIdOid);
      if (unknownEngine && !msg->params.engineID.empty() && msg->params.engineID != engine.id) {
        // The agent does not know the engine id we used and names its own, another one.
        again = Again::kEngine;
      } else if ((authenticated || unknownEngine) && msg->params.boots >= learnt.boots) {
        // Engine values from a Report: authenticated ones, or the agent telling us that it does
        // not know the engine id we used; never to fewer boots.
        NoteEngineTimeLocked(msg->params.boots, msg->params.time);
        if (authenticated && ReportsCounter(*decoded, kNotInTimeWindowOid)) again = Again::kTime;
      }
    } else if (authenticated &&
               (msg->params.boots > learnt.boots ||
                (msg->params.boots == learnt.boots && msg->params.time > learnt.time))) {
      // An authenticated answer carries the agent's clock as it is now (RFC 3414 3.2 step 7b):
      // a later time than the one learnt restarts the estimate from it.
      NoteEngineTimeLocked(msg->params.boots, msg->params.time);
    }
    answer = std::move(*decoded);
    return true;
  });
  if (!st) return base::Fail(st.error());
  return answer;
}

base::Result<Pdu> Client::RequestLocked(const base::Context& ctx, std::uint8_t type,
                                        std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                                        const std::vector<VarBind>& bindings) {
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(st.error());
  const std::int32_t requestId = NextRequestId();
  const Bytes pdu = EncodePDU(type, requestId, 0, 0, nonRepeaters, maxRepetitions, bindings);
  if (version_ == Version::kV3) {
    auto answer = RequestV3Locked(ctx, pdu);
    if (answer && answer->requestId != requestId) {
      return base::Failf("snmp: answer carries request id {}, expected {}", answer->requestId,
                         requestId);
    }
    return answer;
  }
  return RequestCommunityLocked(ctx, pdu, requestId);
}

base::Result<Answer> Client::Operation(const base::Context& ctx, std::uint8_t type,
                                       std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                                       const std::vector<VarBind>& bindings) {
  base::Result<Pdu> pdu;
  {
    std::lock_guard lock(mu_);
    pdu = RequestLocked(ctx, type, nonRepeaters, maxRepetitions, bindings);
  }
  if (!pdu) return base::Fail(pdu.error());
  Answer answer{.varBinds = std::move(pdu->varBinds)};
  if (pdu->errorStatus != 0) {
    StatusError err{.status = pdu->errorStatus, .index = pdu->errorIndex};
    if (pdu->errorIndex >= 1 &&
        pdu->errorIndex <= static_cast<std::int64_t>(answer.varBinds.size())) {
      err.oid = answer.varBinds[static_cast<std::size_t>(pdu->errorIndex - 1)].oid;
    }
    answer.status = std::move(err);
  }
  return answer;
}

base::Result<Answer> Client::Get(const base::Context& ctx, const std::vector<OID>& oids) {
  if (oids.empty()) return base::Fail("snmp: no OIDs requested");
  return Operation(ctx, kGetRequest, 0, 0, NullBindings(oids));
}

base::Result<Answer> Client::GetNext(const base::Context& ctx, const std::vector<OID>& oids) {
  if (oids.empty()) return base::Fail("snmp: no OIDs requested");
  return Operation(ctx, kGetNextRequest, 0, 0, NullBindings(oids));
}

base::Result<Answer> Client::GetBulk(const base::Context& ctx, const std::vector<OID>& oids,
                                     std::int64_t nonRepeaters, std::int64_t maxRepetitions) {
  if (version_ == Version::kV1) {
    return base::Fail("snmp: GetBulk requires v2c or v3; this client is configured for v1");
  }
  if (oids.empty()) return base::Fail("snmp: no OIDs requested");
  if (maxRepetitions <= 0) maxRepetitions = 10;
  return Operation(ctx, kGetBulkRequest, nonRepeaters, maxRepetitions, NullBindings(oids));
}

base::Result<Answer> Client::Set(const base::Context& ctx, const std::vector<VarBind>& bindings) {
  if (bindings.empty()) return base::Fail("snmp: no varbinds to set");
  return Operation(ctx, kSetRequest, 0, 0, bindings);
}

WalkResult Client::Walk(const base::Context& ctx, const OID& root, std::int64_t maxCount) {
  if (maxCount <= 0) maxCount = 1000;
  WalkResult out;
  OID current = root;
  while (static_cast<std::int64_t>(out.varBinds.size()) < maxCount) {
    auto answer =
        version_ == Version::kV1 ? GetNext(ctx, {current}) : GetBulk(ctx, {current}, 0, 25);
    if (!answer) {
      out.error = answer.error();
      return out;
    }
    if (answer->status) {
      if (version_ == Version::kV1 && answer->status->status == 2) return out;
      out.error = ToError(*answer->status);
      return out;
    }
    if (answer->varBinds.empty()) return out;
    for (VarBind& vb : answer->varBinds) {
      if (vb.tag == kTagEndOfMibView || vb.tag == kTagNoSuchObject) return out;
      if (!vb.oid.HasPrefix(root)) return out;
      if (vb.oid.Compare(current) <= 0) {
        out.error = base::Errorf(
            "snmp: agent returned a non-increasing OID ({} after {}); stopping the walk",
            vb.oid.String(), current.String());
        return out;
      }
      current = vb.oid;
      out.varBinds.push_back(std::move(vb));
      if (static_cast<std::int64_t>(out.varBinds.size()) >= maxCount) return out;
    }
  }
  return out;
}

}  // namespace tarveloquin::protocols::snmp
