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

// sysUpTime.0, which every agent serves.
const OID& SysUpTime() {
  static const OID oid = *ParseOID("1.3.6.1.2.1.1.3.0");
  return oid;
}

// The value of a Get's answer of one binding, as a read of that OID alone gives it.
base::Result<tags::AnyValue> ValueAlone(base::Result<Answer> answer, const OID& oid) {
  if (!answer) return base::Fail(std::move(answer.error()));
  return ValueOfAnswer(*answer, oid);
}

}  // namespace

base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids,
                                                                  sources::LearntSize& size,
                                                                  const SizeLearnt& learnt) {
  std::vector<base::Result<tags::AnyValue>> out(oids.size());
  // The OIDs still to read, by index into `oids`, in order; [0, next) are read.
  std::vector<std::size_t> left(oids.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::size_t next = 0;
  while (next < left.size()) {
    const std::size_t count = std::clamp<std::size_t>(size.Size(), 1, left.size() - next);
    std::vector<OID> asked;
    asked.reserve(count);
    for (std::size_t k = 0; k < count; ++k) asked.push_back(*oids[left[next + k]]);
    auto answer = client.Get(ctx, asked);
    if (!answer) {
      // No answer is the request's failure, not its OIDs': the poller reads them alone, which
      // tells a silent agent from one variable it never answers.
      if (ctx.Done() || base::IsTimeout(answer.error())) return base::Fail(answer.error());
      // Nor is an answer that does not read (or a request that could not go out): asked one at
      // a time, the variables may well be answered.
      if (count > 1) return base::Fail(std::move(answer.error()).WithKind(sources::kManyFailed));
      out[left[next]] = base::Fail(std::move(answer.error()));
      ++next;
      continue;
    }
    if (count == 1) {
      out[left[next]] = ValueOfAnswer(*answer, asked.front());
      ++next;
      continue;
    }
    if (answer->status) {
      const StatusError& status = *answer->status;
      if (status.status == kTooBig) {
        // Asked again at the size learnt (at most half this one).
        if (size.Refused(count) && learnt) learnt(count, size.Learnt());
        continue;
      }
      if (status.index < 1 || status.index > static_cast<std::int64_t>(count)) {
        return base::Fail(ToError(status).WithKind(sources::kManyFailed));
      }
      // The binding the agent names gets what a Get of it alone gets; the rest are asked again.
      const auto k = static_cast<std::size_t>(status.index - 1);
      out[left[next + k]] =
          base::Fail(ToError({.status = status.status, .index = 1, .oid = std::move(asked[k])}));
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(next + k));
      continue;
    }
    auto bound = BindingsOf(*answer, asked);
    if (!bound) return base::Fail(bound.error().WithKind(sources::kManyFailed));
    size.Answered(count);
    for (std::size_t k = 0; k < count; ++k) out[left[next + k]] = ValueOf(*(*bound)[k]);
    next += count;
  }
  return out;
}

base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(
    const base::Context& ctx, Client& client, std::span<const OID* const> oids) {
  sources::LearntSize size(base::SystemClock(), kMaxBindings);
  return GetValues(ctx, client, oids, size);
}

base::Result<std::vector<base::Result<tags::AnyValue>>> ClientConn::GetMany(
    const base::Context& ctx, std::span<const OID* const> oids) {
  return GetValues(ctx, client_, oids, size_, [this](std::size_t refused, std::size_t most) {
    diag::Logf(logf_, "info",
               "{}: the agent refuses a Get of {} variables as too big; asking at most {} a Get, "
               "and more again after {}",
               prefix_, refused, most, base::FormatDuration(sources::kSizeAgainAfter));
  });
}

base::Result<tags::AnyValue> ClientConn::TestGet(const base::Context& ctx, const OID& oid) {
  // Room is kept for the second question: a live agent answers it at once.
  base::Context first = ctx;
  if (auto deadline = ctx.Deadline()) {
    const base::Duration left = *deadline - std::chrono::steady_clock::now();
    if (left > base::Duration::zero()) {
      first =
          ctx.WithDeadline(*deadline - std::min<base::Duration>(left / 4, std::chrono::seconds(1)));
    }
  }
  auto answer = client_.Get(first, {oid});
  if (answer || ctx.Done() || !base::Is(answer.error(), kNoReply)) {
    return ValueAlone(std::move(answer), oid);
  }
  if (!client_.Get(ctx, {SysUpTime()})) return base::Fail(std::move(answer.error()));
  // The agent answers: the variable is what it does not answer, which is an answer of sorts.
  return base::Failf(
      "{}; the agent answers other requests (a Get of sysUpTime.0), but not a Get "
      "of {}",
      answer.error().Message(), oid.String());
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

sources::PolledSpec<DeviceConfig, OID> PolledSpecFor(base::Clock* clock, diag::LogFn logf) {
  using Device = sources::Configured<DeviceConfig>;
  base::Clock* sizes = clock != nullptr ? clock : &base::SystemClock();
  return {
      .name = "snmp",
      .dial = [sizes, logf = std::move(logf)](
                  const Device& d) -> base::Result<std::unique_ptr<sources::Conn>> {
        return std::make_unique<ClientConn>(d.config.client, *sizes, logf,
                                            fmt::format("snmp {}", d.device.name));
      },
      .parse = [](const project::Tag& tag) -> base::Result<OID> {
        auto oid = ParseOID(tag.source.path);
        if (!oid) return base::Fail(base::Wrapf(oid.error(), "{}", tag.source.path));
        return oid;
      },
      .read = [](const base::Context& ctx, sources::Conn& conn,
                 const OID& oid) -> base::Result<sources::Reading> {
        auto value = ValueAlone(static_cast<ClientConn&>(conn).GetClient().Get(ctx, {oid}), oid);
        if (!value) return base::Fail(std::move(value.error()));
        return std::move(*value);
      },
      .readMany =
          [](const base::Context& ctx, sources::Conn& conn, std::span<const OID* const> oids) {
            return sources::ToReadings(static_cast<ClientConn&>(conn).GetMany(ctx, oids));
          },
      .link =
          [](const Device& d) {
            return fmt::format("{}:{}", d.device.host, PortOr161(d.device.port));
          },
      // A Get of sysUpTime.0, which every agent serves (version 3: after the engine's
      // discovery, authenticated as the device's user).
      .probe = [](const base::Context& ctx, sources::Conn& conn,
                  const project::Device&) -> base::Result<std::string> {
        auto answer = static_cast<ClientConn&>(conn).GetClient().Get(ctx, {SysUpTime()});
        if (!answer) return base::Fail(std::move(answer.error()));
        return std::string("Get of sysUpTime.0");
      },
      // A variable the agent does not answer is told from an agent that answers nothing.
      .testRead = [](const base::Context& ctx, sources::Conn& conn,
                     const OID& oid) -> base::Result<sources::Reading> {
        auto value = static_cast<ClientConn&>(conn).TestGet(ctx, oid);
        if (!value) return base::Fail(std::move(value.error()));
        return std::move(*value);
      },
      // A variable the agent has not is its own binding's error in a Get of several.
      .refusalsInAnswer = true,
      // An agent that does not answer leaves its tags BAD, as other read errors do.
      .timeoutQuality = false,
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
    return sources::NewHybrid(PolledSpecFor(deps.clock, deps.logf), PushedSpecFor(deps.clock),
                              project, devices, deps);
  return sources::NewPolled(PolledSpecFor(deps.clock, deps.logf), project, std::move(devices),
                            deps);
}

}  // namespace tarveloquin::protocols::snmp
