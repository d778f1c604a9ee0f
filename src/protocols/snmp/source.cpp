#include "protocols/snmp/source.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

std::int64_t PortOr161(std::int64_t port) { return port == 0 ? 161 : port; }

std::string NumericHost(const platform::Endpoint& ep) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(ep.Addr(), ep.len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

// The receiver of one device's traps, alive from Run to its end.
class TrapReception final : public sources::Listener {
 public:
  TrapReception(TrapConfig cfg, std::string agentHost)
      : cfg_(std::move(cfg)), agentHost_(std::move(agentHost)) {}
  ~TrapReception() override { Close(); }

  void Close() override {
    std::unique_ptr<TrapListener> l;
    {
      std::lock_guard lock(mu_);
      l = std::move(l_);
    }
    if (l) l->Close();
  }

  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override {
    // Waits for the end of the run only: the stop wakes it, whatever clock the receiver keeps.
    base::Clock& clock = base::SystemClock();
    if (cfg_.listen.empty()) {
      while (!ctx.Done()) clock.Sleep(ctx, std::chrono::hours(1));
      return {};
    }
    // Only the device's agent may send: the addresses of its host, as they resolve now.
    TrapConfig cfg = cfg_;
    auto addrs =
        platform::SystemResolver().Resolve(ctx.WithTimeout(std::chrono::seconds(10)), agentHost_,
                                           "0", {.socktype = SOCK_DGRAM, .protocol = IPPROTO_UDP});
    if (!addrs) return base::Fail(base::Wrapf(addrs.error(), "snmp: resolving {}", agentHost_));
    for (const platform::Endpoint& ep : *addrs) {
      std::string host = NumericHost(ep);
      if (!host.empty()) cfg.allowedSenders.push_back(std::move(host));
    }
    auto l = TrapListener::Listen(std::move(cfg), [deliver](const Trap& trap) {
      for (const VarBind& vb : trap.varBinds) {
        if (vb.IsException()) continue;
        auto value = ValueOf(vb);
        if (!value) continue;
        deliver(sources::Sample{
            .key = vb.oid.String(), .value = std::move(*value), .at = trap.receivedAt});
      }
    });
    if (!l) return base::Fail(l.error());
    {
      std::lock_guard lock(mu_);
      l_ = std::move(*l);
    }
    while (!ctx.Done()) clock.Sleep(ctx, std::chrono::hours(1));
    // Nothing is delivered once Run has returned.
    Close();
    return {};
  }

 private:
  const TrapConfig cfg_;
  const std::string agentHost_;
  std::mutex mu_;
  std::unique_ptr<TrapListener> l_;  // guarded by mu_
};

// The error status that asks for a smaller request.
constexpr std::int64_t kTooBig = 1;

// The bindings of an answer without an error status laid over the OIDs asked, matched by OID:
// agents keep the request's order, a relay or a broken agent may not. An answer that does not
// bind each OID asked exactly once is no answer to the request.
base::Result<std::vector<const VarBind*>> BindingsOf(const Answer& answer,
                                                     std::span<const OID> asked) {
  const std::vector<VarBind>& got = answer.varBinds;
  if (got.size() != asked.size()) {
    return base::Failf("snmp: agent answered {} bindings to a Get of {}", got.size(), asked.size());
  }
  std::vector<const VarBind*> out(asked.size(), nullptr);
  std::vector<char> taken(got.size(), 0);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    std::size_t j = k;  // in the request's order, as agents answer
    if (taken[j] != 0 || got[j].oid != asked[k]) {
      j = 0;
      while (j < got.size() && (taken[j] != 0 || got[j].oid != asked[k])) ++j;
      if (j == got.size()) {
        return base::Failf("snmp: agent's answer does not bind {} (binding {} is {})",
                           asked[k].String(), k + 1, got[k].oid.String());
      }
    }
    taken[j] = 1;
    out[k] = &got[j];
  }
  return out;
}

// The value of a Get's answer of one binding, `asked`.
base::Result<tags::AnyValue> ValueOfAnswer(const Answer& answer, const OID& asked) {
  if (answer.status) return base::Fail(ToError(*answer.status));
  if (answer.varBinds.empty()) return base::Fail("snmp: agent returned no varbind");
  auto bound = BindingsOf(answer, {&asked, 1});
  if (!bound) return base::Fail(std::move(bound.error()));
  return ValueOf(*bound->front());
}

// What the Gets of one many-tag read learn as they go.
struct Gets {
  std::vector<base::Result<tags::AnyValue>>& out;
  std::vector<char> set;   // per OID: out holds its result
  bool answered = false;   // the agent answered a Get of this read
  int missed = 0;          // Gets of one binding not answered since the last answer
  sources::RoomSeen room;  // the bindings of Gets of several answered, and the fewest not

  void Put(std::size_t i, base::Result<tags::AnyValue> r) {
    out[i] = std::move(r);
    set[i] = 1;
  }
};

base::Status GetSome(const base::Context& ctx, Client& client, std::span<const OID* const> oids,
                     std::vector<std::size_t> batch, Gets& gets);

// The OIDs at `batch` in two Gets of half as many bindings each (and again as their answers ask).
base::Status GetHalves(const base::Context& ctx, Client& client, std::span<const OID* const> oids,
                       std::vector<std::size_t> batch, Gets& gets) {
  if (batch.empty()) return {};
  const auto half = static_cast<std::ptrdiff_t>((batch.size() + 1) / 2);
  if (auto ok = GetSome(ctx, client, oids, {batch.begin(), batch.begin() + half}, gets); !ok) {
    return ok;
  }
  return GetSome(ctx, client, oids, {batch.begin() + half, batch.end()}, gets);
}

// Reads the OIDs at `batch` (indexes into `oids`) with one Get, and again as its answer asks. An
// OID a Get of it alone gets no answer for has that error; an error of the call stands for the
// OIDs of `batch` not read, one of kind kNoReply (two Gets of one binding in a row unanswered:
// the agent is silent) for every OID not read.
base::Status GetSome(const base::Context& ctx, Client& client, std::span<const OID* const> oids,
                     std::vector<std::size_t> batch, Gets& gets) {
  std::vector<OID> asked;
  asked.reserve(batch.size());
  for (std::size_t i : batch) asked.push_back(*oids[i]);
  auto answer = client.Get(ctx, asked);
  if (!answer) {
    if (ctx.Done() || !base::Is(answer.error(), kNoReply)) return base::Fail(answer.error());
    if (batch.size() == 1) {
      gets.Put(batch[0], base::Fail(answer.error()));
      if (++gets.missed >= 2) return base::Fail(answer.error());
      return {};
    }
    // No answer to several bindings: agents drop an answer that does not fit a datagram, and a
    // silent agent answers nothing. Unless the agent answered in this read, a binding alone tells
    // which: the first, or the second when the first gets no answer either.
    gets.room.TooBig(batch.size());
    std::size_t probed = 0;
    while (!gets.answered && probed < 2) {
      if (auto ok = GetSome(ctx, client, oids, {batch[probed]}, gets); !ok) return ok;
      ++probed;
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(probed));
    return GetHalves(ctx, client, oids, std::move(batch), gets);
  }
  gets.answered = true;
  gets.missed = 0;
  if (batch.size() == 1) {
    gets.Put(batch[0], ValueOfAnswer(*answer, asked.front()));
    return {};
  }
  if (answer->status) {
    const StatusError& status = *answer->status;
    if (status.status == kTooBig) {
      gets.room.TooBig(batch.size());
      return GetHalves(ctx, client, oids, std::move(batch), gets);
    }
    if (status.index >= 1 && status.index <= static_cast<std::int64_t>(batch.size())) {
      // The binding the agent names gets what a Get of it alone gets; the rest are asked again.
      const auto k = static_cast<std::size_t>(status.index - 1);
      gets.Put(
          batch[k],
          base::Fail(ToError({.status = status.status, .index = 1, .oid = std::move(asked[k])})));
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(k));
      return GetSome(ctx, client, oids, std::move(batch), gets);
    }
    // A status that names no binding: each is asked alone.
    for (std::size_t i : batch) {
      if (auto ok = GetSome(ctx, client, oids, {i}, gets); !ok) return ok;
    }
    return {};
  }
  auto bound = BindingsOf(*answer, asked);
  if (!bound) return base::Fail(bound.error().WithKind(sources::kManyFailed));
  gets.room.answered.push_back(batch.size());
  for (std::size_t k = 0; k < batch.size(); ++k) gets.Put(batch[k], ValueOf(*(*bound)[k]));
  return {};
}

}  // namespace

base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids,
                                                                  std::size_t& bindings) {
  std::vector<base::Result<tags::AnyValue>> out(oids.size());
  Gets gets{.out = out, .set = std::vector<char>(oids.size(), 0)};
  bindings = std::clamp<std::size_t>(bindings, 1, kMaxBindings);
  for (std::size_t next = 0; next < oids.size();) {
    std::vector<std::size_t> batch;
    for (std::size_t i = next; i < std::min(oids.size(), next + bindings); ++i) {
      batch.push_back(i);
    }
    next += batch.size();
    auto ok = GetSome(ctx, client, oids, batch, gets);
    // The size that was answered where a larger one was not holds for the rest of the read and
    // the next ones.
    if (const std::size_t fitted = gets.room.Fitted(); fitted > 0)
      bindings = std::min(bindings, fitted);
    if (ok) continue;
    if (ctx.Done() || base::Is(ok.error(), sources::kManyFailed)) return base::Fail(ok.error());
    // A Get that failed fails only the OIDs of its batch not read; a silent agent fails every
    // OID not read, and the next read starts from the most bindings again.
    const bool silent = base::Is(ok.error(), kNoReply);
    for (std::size_t i = silent ? 0 : batch.front(); i < (silent ? oids.size() : next); ++i) {
      if (gets.set[i] == 0) gets.Put(i, base::Fail(ok.error()));
    }
    if (silent) {
      bindings = kMaxBindings;
      return out;
    }
  }
  return out;
}

base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(
    const base::Context& ctx, Client& client, std::span<const OID* const> oids) {
  std::size_t bindings = kMaxBindings;
  return GetValues(ctx, client, oids, bindings);
}

base::Result<DeviceConfig> ConfigOf(const project::Device& d) {
  DeviceConfig out;
  Config& c = out.client;
  c.host = d.host;
  c.port = PortOr161(d.port);
  c.version = d.version.empty() ? "2c" : d.version;
  c.community = d.community.empty() ? "public" : d.community;
  c.timeoutSec = d.limits.timeoutMs / 1000;
  if (c.timeoutSec <= 0) c.timeoutSec = 3;
  c.retries = d.limits.retries;
  auto version = ParseVersion(c.version);
  if (!version) return base::Fail(version.error());
  if (*version == Version::kV3) {
    c.usm.userName = d.username;
    c.usm.securityLevel = d.securityLevel;
    c.usm.authProtocol = d.authProtocol;
    c.usm.privProtocol = d.privProtocol;
    c.usm.contextName = d.contextName;
  }
  out.trapPort = d.trapPort;
  out.trapCommunity = d.trapCommunity;
  return out;
}

base::Result<tags::AnyValue> ValueOf(const VarBind& vb) {
  if (vb.IsException()) return base::Failf("snmp: {}", vb.String());
  switch (vb.tag) {
    case kTagInteger:
      return tags::AnyValue(static_cast<double>(vb.intValue));
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
      return tags::AnyValue(static_cast<double>(vb.uintValue));
    case kTagCounter64:
      // A double would lose the lowest digits of a large counter: it stays an integer.
      return sources::SignedWhereItFits(vb.uintValue);
    default:
      return tags::AnyValue(vb.String());
  }
}

sources::PolledSpec<DeviceConfig, OID> PolledSpecFor() {
  using Device = sources::Configured<DeviceConfig>;
  return {
      .name = "snmp",
      .dial = [](const Device& d) -> base::Result<std::unique_ptr<sources::Conn>> {
        return std::make_unique<ClientConn>(d.config.client);
      },
      .parse = [](const project::Tag& tag) -> base::Result<OID> {
        auto oid = ParseOID(tag.source.path);
        if (!oid) return base::Fail(base::Wrapf(oid.error(), "{}", tag.source.path));
        return oid;
      },
      .read = [](const base::Context& ctx, sources::Conn& conn,
                 const OID& oid) -> base::Result<sources::Reading> {
        auto answer = static_cast<ClientConn&>(conn).GetClient().Get(ctx, {oid});
        if (!answer) return base::Fail(answer.error());
        auto value = ValueOfAnswer(*answer, oid);
        if (!value) return base::Fail(value.error());
        return std::move(*value);
      },
      .readMany =
          [](const base::Context& ctx, sources::Conn& conn, std::span<const OID* const> oids) {
            auto& c = static_cast<ClientConn&>(conn);
            return sources::ToReadings(GetValues(ctx, c.GetClient(), oids, c.Bindings()));
          },
      .link =
          [](const Device& d) {
            return fmt::format("{}:{}", d.device.host, PortOr161(d.device.port));
          },
      // A Get of sysUpTime.0, which every agent serves (version 3: after the engine's
      // discovery, authenticated as the device's user).
      .probe = [](const base::Context& ctx, sources::Conn& conn,
                  const project::Device&) -> base::Result<std::string> {
        static const OID kSysUpTime = *ParseOID("1.3.6.1.2.1.1.3.0");
        auto answer = static_cast<ClientConn&>(conn).GetClient().Get(ctx, {kSysUpTime});
        if (!answer) return base::Fail(std::move(answer.error()));
        return std::string("Get of sysUpTime.0");
      },
  };
}

sources::PushedSpec<DeviceConfig> PushedSpecFor(base::Clock* clock) {
  using Device = sources::Configured<DeviceConfig>;
  return {
      .name = "snmp-trap",
      .bind = [clock](const Device& d, const std::vector<project::Tag>&)
          -> base::Result<std::unique_ptr<sources::Listener>> {
        TrapConfig cfg{.enabled = true, .answerInforms = true, .clock = clock};
        if (d.config.trapPort > 0) cfg.listen = fmt::format("0.0.0.0:{}", d.config.trapPort);
        if (!d.config.trapCommunity.empty()) cfg.communities = {d.config.trapCommunity};
        const Config& c = d.config.client;
        if (ParseVersion(c.version).value_or(Version::kV1) == Version::kV3 &&
            !c.usm.userName.empty()) {
          cfg.users[c.usm.userName] = WithDefaults(c).usm;
        }
        return std::make_unique<TrapReception>(std::move(cfg), d.device.host);
      },
      .key = [](const project::Tag& tag) { return CanonicalOID(tag.source.path); },
      .link =
          [](const Device& d) { return fmt::format("traps udp 0.0.0.0:{}", d.config.trapPort); },
  };
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceConfig>> devices,
    const sources::Deps& deps) {
  bool traps = false;
  for (auto& d : devices) {
    traps = traps || d.config.trapPort > 0;
    USMConfig& usm = d.config.client.usm;
    if (deps.secret && !usm.userName.empty()) {
      usm.authPassword = deps.secret(d.device.id, kAuthPasswordField);
      usm.privPassword = deps.secret(d.device.id, kPrivPasswordField);
    }
  }
  if (traps)
    return sources::NewHybrid(PolledSpecFor(), PushedSpecFor(deps.clock), project, devices, deps);
  return sources::NewPolled(PolledSpecFor(), project, std::move(devices), deps);
}

}  // namespace tarveloquin::protocols::snmp
