#include "protocols/snmp/trap.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

constexpr std::string_view kSysUpTime = ".1.3.6.1.2.1.1.3.0";
constexpr std::string_view kSnmpTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";
constexpr std::size_t kTrapDatagram = 65535;
// Sender engines whose clocks the receiver follows; beyond this the oldest entry goes.
constexpr std::size_t kMaxEngines = 1024;
// The usmStats counters of the Reports an inform sender needs while it discovers the receiver.
constexpr std::string_view kNotInTimeWindowsOid = ".1.3.6.1.6.3.15.1.1.2.0";
constexpr std::string_view kUnknownEngineIDsOid = ".1.3.6.1.6.3.15.1.1.4.0";
// The receiver's engine boots: its engine id is drawn afresh at every start.
constexpr std::int32_t kEngineBoots = 1;

// An engine id of the "octets" format: the reserved enterprise 0 with the high bit, format 5,
// and 8 random octets.
Bytes NewEngineID() {
  Bytes id = {0x80, 0x00, 0x00, 0x00, 0x05};
  const std::string random = crypto::RandomBytes(8);
  id.insert(id.end(), random.begin(), random.end());
  return id;
}

// The request id of the PDU a version 3 message carries, 0 when it cannot be read.
std::int32_t RequestIdOf(const V3Message& msg, ByteView privKey, const USMConfig& user) {
  Bytes plain = msg.data;
  if (msg.encrypted) {
    auto decrypted = DecryptScopedPDU(privKey, msg.data, user, msg.params);
    if (!decrypted) return 0;
    plain = std::move(*decrypted);
  }
  auto scoped = ParseScopedPDU(plain);
  if (!scoped) return 0;
  auto pdu = DecodePDU(scoped->pdu);
  return pdu ? pdu->requestId : 0;
}

// The sender's address without the port.
std::string HostOf(const platform::UdpPeer& peer) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer.addr), peer.len, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

void ExtractV2Fields(Trap& trap, std::vector<VarBind> bindings) {
  for (std::size_t i = 0; i < bindings.size() && i < 3; ++i) {
    const VarBind& vb = bindings[i];
    const std::string oid = vb.oid.String();
    if (oid == kSysUpTime) {
      const bool unsignedType = vb.tag == kTagCounter32 || vb.tag == kTagGauge32 ||
                                vb.tag == kTagTimeTicks || vb.tag == kTagCounter64;
      trap.upTime = unsignedType ? vb.uintValue : 0;
    } else if (oid == kSnmpTrapOid) {
      trap.trapOid = vb.String();
    }
  }
  trap.varBinds = std::move(bindings);
}

// The port of a "host:port" text, for the wording of a bind failure.
std::optional<int> PortOf(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int port = 0;
  std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

bool TrapConfig::Accepts(std::string_view community) const {
  return communities.empty() ||
         std::find(communities.begin(), communities.end(), community) != communities.end();
}

base::Result<std::unique_ptr<TrapListener>> TrapListener::Listen(
    TrapConfig cfg, TrapCallback onTrap, const platform::Resolver& resolver) {
  if (!cfg.enabled) return base::Fail("snmp: trap reception is disabled");
  if (cfg.listen.empty()) cfg.listen = ":162";
  if (cfg.bufferSize <= 0) cfg.bufferSize = 200;
  const base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(10));
  auto parts = platform::SplitHostPort(cfg.listen);
  if (!parts) {
    return base::Fail(base::Wrapf(parts.error(), "snmp: resolving trap listen address {}",
                                  base::Quote(cfg.listen)));
  }
  auto resolved = resolver.Resolve(ctx, parts->first, parts->second,
                                   {.socktype = SOCK_DGRAM, .protocol = 0, .passive = true});
  if (!resolved) {
    return base::Fail(base::Wrapf(resolved.error(), "snmp: resolving trap listen address {}",
                                  base::Quote(cfg.listen)));
  }
  auto sock = platform::UdpSocket::Listen(ctx, cfg.listen, resolver);
  if (!sock) {
    const std::optional<int> port = PortOf(cfg.listen);
    if (port && *port >= 1 && *port <= 1023) {
      return base::Fail(base::Error::Wrap(
          fmt::format("snmp: binding {}: {} — port {} is privileged, so run with "
                      "CAP_NET_BIND_SERVICE (or as root), or set \"Trap listen port\" to a high "
                      "port",
                      cfg.listen, sock.error().Message(), *port),
          sock.error()));
    }
    return base::Fail(base::Wrapf(sock.error(), "snmp: binding {}", cfg.listen));
  }
  std::unique_ptr<TrapListener> l(
      new TrapListener(std::move(cfg), std::move(onTrap), std::move(*sock)));
  TrapListener* self = l.get();
  l->task_.emplace("snmp trap receiver", [self](const base::Context& c) { self->Serve(c); });
  return l;
}

TrapListener::TrapListener(TrapConfig cfg, TrapCallback onTrap, platform::UdpSocket sock)
    : cfg_(std::move(cfg)),
      onTrap_(std::move(onTrap)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::SystemClock()),
      engineID_(NewEngineID()),
      startedAt_(clock_.Steady()),
      sock_(std::move(sock)) {}

TrapListener::~TrapListener() { Close(); }

void TrapListener::Close() {
  std::call_once(closeOnce_, [this] {
    if (task_) task_->Stop();
    sock_.Close();
  });
}

std::string TrapListener::Addr() const { return sock_.LocalAddress(); }

std::vector<Trap> TrapListener::Recent() const {
  std::shared_lock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

TrapStats TrapListener::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void TrapListener::Serve(const base::Context& ctx) {
  Bytes buf(kTrapDatagram);
  for (;;) {
    platform::UdpPeer from;
    auto n = sock_.ReceiveFrom(ctx, buf, platform::kNoWaitDeadline, from);
    if (!n) return;
    const Bytes datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    Handle(datagram, from);
  }
}

void TrapListener::Handle(ByteView datagram, const platform::UdpPeer& from) {
  if (!cfg_.allowedSenders.empty()) {
    const std::string host = HostOf(from);
    if (std::find(cfg_.allowedSenders.begin(), cfg_.allowedSenders.end(), host) ==
        cfg_.allowedSenders.end()) {
      Reject(fmt::format("sender {} is not the device's agent", host));
      return;
    }
  }
  auto outer = DecodeElement(datagram);
  if (!outer) return Reject("malformed datagram");
  auto version = DecodeElement(outer->content);
  if (!version) return Reject("malformed version field");
  const std::int64_t v = ReadSigned(version->content);
  if (v == 0 || v == 1) return HandleCommunity(datagram, from);
  if (v == 3) return HandleV3(datagram, from);
  Reject("unknown SNMP version");
}

void TrapListener::HandleCommunity(ByteView datagram, const platform::UdpPeer& from) {
  auto msg = DecodeCommunityMessage(datagram);
  if (!msg) return Reject("malformed message");
  // The community is a shared secret: the reason never quotes it.
  if (!cfg_.Accepts(msg->community)) return Reject("community not accepted");
  Trap trap{.receivedAt = clock_.Now(),
            .source = from.ToString(),
            .version = msg->version == 0 ? "v1" : "v2c",
            .community = msg->community};
  const std::uint8_t type = msg->pdu.empty() ? 0 : msg->pdu[0];
  if (type == kTrapV1) {
    auto v1 = DecodeTrapV1(msg->pdu);
    if (!v1) return Reject("malformed v1 trap: " + v1.error().Message());
    trap.enterprise = v1->enterprise.String();
    if (v1->agentAddr.size() == 4) {
      trap.agentAddress = fmt::format("{}.{}.{}.{}", v1->agentAddr[0], v1->agentAddr[1],
                                      v1->agentAddr[2], v1->agentAddr[3]);
    }
    trap.genericTrap = v1->genericTrap;
    const std::string_view name = GenericTrapName(v1->genericTrap);
    trap.genericTrapName =
        name.empty() ? fmt::format("generic-{}", v1->genericTrap) : std::string(name);
    trap.specificTrap = v1->specificTrap;
    trap.upTime = v1->timeStamp;
    trap.varBinds = std::move(v1->varBinds);
    Record(std::move(trap));
    return;
  }
  if (type != kInformRequest && type != kTrapV2) {
    return Reject(fmt::format("unexpected PDU type 0x{:02X} on the trap port", type));
  }
  auto pdu = DecodePDU(msg->pdu);
  if (!pdu) return Reject("malformed trap PDU: " + pdu.error().Message());
  trap.inform = type == kInformRequest;
  ExtractV2Fields(trap, pdu->varBinds);
  Record(std::move(trap));
  if (type == kInformRequest && cfg_.answerInforms) {
    const Bytes answer =
        EncodeCommunityMessage(msg->version, msg->community,
                               EncodePDU(kResponse, pdu->requestId, 0, 0, 0, 0, pdu->varBinds));
    (void)sock_.SendTo(answer, from);
  }
}

bool TrapListener::InTimeWindow(ByteView engineID, std::int32_t boots, std::int32_t time) {
  const std::string key(AsText(engineID));
  const base::Instant now = clock_.Steady();
  std::lock_guard lock(enginesMu_);
  auto it = engines_.find(key);
  if (it == engines_.end()) {
    if (engines_.size() >= kMaxEngines) {
      auto oldest = std::min_element(
          engines_.begin(), engines_.end(),
          [](const auto& a, const auto& b) { return a.second.notedAt < b.second.notedAt; });
      engines_.erase(oldest);
    }
    engines_.emplace(key, EngineSeen{.boots = boots, .time = time, .notedAt = now});
    return true;
  }
  EngineSeen& seen = it->second;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - seen.notedAt);
  const std::int64_t estimated = static_cast<std::int64_t>(seen.time) + elapsed.count();
  if (seen.boots == INT32_MAX || boots < seen.boots ||
      (boots == seen.boots && static_cast<std::int64_t>(time) < estimated - kTimeWindowSeconds)) {
    return false;
  }
  if (boots > seen.boots || time > estimated) {
    seen = EngineSeen{.boots = boots, .time = time, .notedAt = now};
  }
  return true;
}

std::int32_t TrapListener::EngineTime() const {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - startedAt_);
  return static_cast<std::int32_t>(std::min<std::int64_t>(up.count(), INT32_MAX));
}

void TrapListener::SendReport(const V3Message& msg, std::string_view counterOid,
                              std::uint32_t count, const USMConfig& user, const UsmKeys& keys,
                              const platform::UdpPeer& from) {
  USMConfig level = user;
  level.securityLevel = keys.auth.empty() ? kNoAuthNoPriv : kAuthNoPriv;
  const VarBind counter{.oid = *ParseOID(counterOid), .tag = kTagCounter32, .uintValue = count};
  const Bytes report = EncodePDU(kReport, RequestIdOf(msg, keys.priv, user), 0, 0, 0, 0, {counter});
  auto answer = BuildV3Message(msg.msgID, kMaxMessageSize, keys.auth, {}, false, level,
                               {.engineID = engineID_,
                                .boots = kEngineBoots,
                                .time = EngineTime(),
                                .userName = msg.params.userName},
                               BuildScopedPDU(engineID_, "", report));
  if (answer) (void)sock_.SendTo(*answer, from);
}

void TrapListener::HandleV3(ByteView datagram, const platform::UdpPeer& from) {
  auto msg = ParseV3Message(datagram);
  if (!msg) return Reject("malformed v3 message: " + msg.error().Message());
  // An inform sender first asks for the receiver's engine (an empty engine id, reportable): the
  // Report tells it the engine id, boots and time. Counted as a discovery only.
  if (msg->params.engineID.empty() && (msg->flags & kFlagReportable) != 0 &&
      (msg->flags & kFlagAuth) == 0 && cfg_.answerInforms && !cfg_.users.empty()) {
    {
      std::unique_lock lock(mu_);
      stats_.discoveries++;
    }
    SendReport(*msg, kUnknownEngineIDsOid, ++unknownEngineIDs_, {}, {}, from);
    return;
  }
  auto found = cfg_.users.find(msg->params.userName);
  if (found == cfg_.users.end()) {
    return Reject(fmt::format("v3 user {} is not configured for trap reception",
                              base::Quote(msg->params.userName)));
  }
  const std::string& name = found->first;
  USMConfig user = found->second;
  if (user.userName.empty()) user.userName = name;
  const crypto::HashAlgorithm hash = AuthHash(user);
  const ByteView engineID = msg->params.engineID;
  const bool ours =
      std::equal(engineID.begin(), engineID.end(), engineID_.begin(), engineID_.end());
  UsmKeys keys;
  if (!user.authPassword.empty()) {
    keys.auth = LocalizeKey(hash, PasswordToKey(hash, user.authPassword), engineID);
  }
  if (!user.privPassword.empty()) {
    keys.priv = LocalizeKey(hash, PasswordToKey(hash, user.privPassword), engineID);
  }
  const bool authenticated = (msg->flags & kFlagAuth) != 0;
  if (authenticated) {
    if (auto ok = VerifyAuth(keys.auth, datagram, msg->params.authParams, msg->authOffset, user);
        !ok) {
      return Reject("v3 authentication failed: " + ok.error().Message());
    }
    if (ours) {
      // Addressed to this receiver's engine: its own boots and time decide, and a reportable
      // sender learns them from an authenticated Report.
      if (msg->params.boots != kEngineBoots ||
          std::abs(static_cast<std::int64_t>(msg->params.time) - EngineTime()) >
              kTimeWindowSeconds) {
        Reject("v3 message not in time window");
        if ((msg->flags & kFlagReportable) != 0 && cfg_.answerInforms) {
          SendReport(*msg, kNotInTimeWindowsOid, ++notInTimeWindows_, user, keys, from);
        }
        return;
      }
    } else if (!InTimeWindow(engineID, msg->params.boots, msg->params.time)) {
      return Reject("v3 message not in time window");
    }
  } else if (user.securityLevel != kNoAuthNoPriv) {
    return Reject(fmt::format("v3 trap from {} arrived unauthenticated but the user requires {}",
                              base::Quote(name), user.securityLevel));
  }
  if (user.securityLevel == kAuthPriv && !msg->encrypted) {
    return Reject(fmt::format("v3 trap from {} arrived unencrypted but the user requires {}",
                              base::Quote(name), user.securityLevel));
  }
  Bytes plain;
  if (msg->encrypted) {
    auto decrypted = DecryptScopedPDU(keys.priv, msg->data, user, msg->params);
    if (!decrypted) return Reject("v3 decryption failed: " + decrypted.error().Message());
    plain = std::move(*decrypted);
  } else {
    plain = std::move(msg->data);
  }
  auto scoped = ParseScopedPDU(plain);
  if (!scoped) return Reject("malformed v3 scoped PDU: " + scoped.error().Message());
  auto pdu = DecodePDU(scoped->pdu);
  if (!pdu) return Reject("malformed v3 trap PDU: " + pdu.error().Message());
  if (pdu->type != kInformRequest && pdu->type != kTrapV2) {
    return Reject(fmt::format("unexpected v3 PDU type 0x{:02X} on the trap port", pdu->type));
  }
  Trap trap{.receivedAt = clock_.Now(),
            .source = from.ToString(),
            .version = "v3",
            .inform = pdu->type == kInformRequest,
            .user = name,
            .securityLevel = user.securityLevel};
  ExtractV2Fields(trap, pdu->varBinds);
  Record(std::move(trap));
  if (pdu->type == kInformRequest && cfg_.answerInforms) {
    // The answer's context is the inform's: a sender matches its answer by it.
    const Bytes response = EncodePDU(kResponse, pdu->requestId, 0, 0, 0, 0, pdu->varBinds);
    auto answer =
        BuildV3Message(msg->msgID, kMaxMessageSize, keys.auth, keys.priv, false, user,
                       {.engineID = msg->params.engineID,
                        .boots = ours ? kEngineBoots : msg->params.boots,
                        .time = ours ? EngineTime() : msg->params.time,
                        .userName = name},
                       BuildScopedPDU(scoped->contextEngineID, scoped->contextName, response));
    if (answer) (void)sock_.SendTo(*answer, from);
  }
}

void TrapListener::Record(Trap trap) {
  {
    std::unique_lock lock(mu_);
    stats_.received++;
    if (trap.inform) stats_.informs++;
    stats_.lastAt = trap.receivedAt;
    recent_.push_back(trap);
    while (static_cast<std::int64_t>(recent_.size()) > cfg_.bufferSize) recent_.pop_front();
  }
  if (onTrap_) onTrap_(trap);
}

void TrapListener::Reject(std::string reason) {
  std::unique_lock lock(mu_);
  stats_.rejected++;
  stats_.lastError = std::move(reason);
}

}  // namespace tarveloquin::protocols::snmp
