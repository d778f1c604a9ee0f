#include "protocols/sparkplug/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/mqtt/client.hpp"
#include "sources/generic.hpp"
#include "sources/helpers.hpp"
#include "sources/pushed.hpp"
#include "tags/value.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

// Hands samples to the framework's deliver function of the listener's current run, and to none
// once that run has ended: the host's callback may still be running (or a write may connect the
// host again) after the framework's function has gone.
class DeliverySlot {
 public:
  void Set(sources::Deliver fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Held while delivering, so that Set({}) returns once no delivery uses the old function.
  void Deliver(std::vector<sources::Sample> samples) {
    std::lock_guard lock(mu_);
    if (!fn_) return;
    for (auto& s : samples) fn_(std::move(s));
  }

 private:
  std::mutex mu_;
  sources::Deliver fn_;  // guarded by mu_
};

sources::Sample QualitySample(const Ref& ref, std::string_view quality, const std::string& error) {
  sources::Sample s;
  s.key = ref.Key();
  s.quality = tags::Quality(quality);
  s.error = error;
  return s;
}

}  // namespace

std::vector<sources::Sample> SamplesOf(const Update& u, const std::vector<Ref>& refs) {
  std::vector<sources::Sample> out;
  if (u.type == kLost) {
    for (const Ref& r : refs) out.push_back(QualitySample(r, tags::kDisconnected, u.error));
    return out;
  }
  if (u.type == "NDEATH") {
    const std::string error = fmt::format("sparkplug: node {}/{} is offline", u.group, u.node);
    for (const Ref& r : refs) {
      if (r.group == u.group && r.node == u.node) {
        out.push_back(QualitySample(r, tags::kStale, error));
      }
    }
    return out;
  }
  if (u.type == "DDEATH") {
    const std::string error =
        fmt::format("sparkplug: device {}/{}/{} is offline", u.group, u.node, u.device);
    for (const Ref& r : refs) {
      if (r.group == u.group && r.node == u.node && r.device == u.device) {
        out.push_back(QualitySample(r, tags::kStale, error));
      }
    }
    return out;
  }
  if (u.metric.name.empty() && (u.type == "NBIRTH" || u.type == "DBIRTH")) {
    // The birth's own metrics have come as updates of their own. A birth replaces its table (an
    // NBIRTH the node's devices too): a tag of a metric it left out holds a value of an earlier
    // session, no longer the source's.
    const bool node = u.type == "NBIRTH";
    const std::string sender = node ? fmt::format("node {}/{}", u.group, u.node)
                                    : fmt::format("device {}/{}/{}", u.group, u.node, u.device);
    for (const Ref& r : refs) {
      if (r.group != u.group || r.node != u.node || (!node && r.device != u.device)) continue;
      if (node && !r.device.empty()) {
        out.push_back(QualitySample(
            r, tags::kStale,
            fmt::format("sparkplug: device {}/{}/{} has not been born again since its node's "
                        "birth",
                        r.group, r.node, r.device)));
      } else if (std::ranges::binary_search(u.declared, r.metric)) {
        continue;
      } else if (!u.error.empty()) {
        // Perhaps among the metrics cut: no value of the birth is the tag's.
        out.push_back(
            QualitySample(r, tags::kBad,
                          fmt::format("sparkplug: metric {} is not in the birth as taken: {}",
                                      base::Quote(r.metric), u.error)));
      } else {
        out.push_back(QualitySample(r, tags::kStale,
                                    fmt::format("sparkplug: the birth of {} does not declare "
                                                "metric {}",
                                                sender, base::Quote(r.metric))));
      }
    }
    return out;
  }
  // A null metric keeps the last value.
  if (u.metric.name.empty() || u.metric.isNull) return out;
  sources::Sample s;
  s.key = fmt::format("{}/{}/{}/{}", u.group, u.node, u.device, u.metric.name);
  if (!u.metric.valueError.empty()) {
    // A value field its type cannot hold: no value is the metric's, and none is published.
    s.quality = tags::Quality(tags::kBad);
    s.error =
        fmt::format("sparkplug: metric {}: {}", base::Quote(u.metric.name), u.metric.valueError);
    out.push_back(std::move(s));
    return out;
  }
  s.value = Plain(u.metric.value);
  if (u.metric.hasTimestamp) s.at = u.metric.timestamp;
  out.push_back(std::move(s));
  return out;
}

namespace {

class HostListener final : public sources::Listener {
 public:
  HostListener(std::shared_ptr<Host> host, std::vector<Ref> refs, base::Clock& clock)
      : host_(std::move(host)), refs_(std::move(refs)), clock_(clock) {}

  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override {
    return Listen(ctx, std::move(deliver), [] {});
  }
  // Up once the host is connected and subscribed; from then on its client reconnects by itself.
  base::Status Listen(const base::Context& ctx, sources::Deliver deliver,
                      const std::function<void()>& up) override {
    slot_->Set(std::move(deliver));
    host_->OnUpdate([slot = slot_, refs = refs_](const Update& u) {
      auto samples = SamplesOf(u, refs);
      if (!samples.empty()) slot->Deliver(std::move(samples));
    });
    auto st = host_->Connect();
    if (st) {
      up();
      while (!ctx.Done()) clock_.Sleep(ctx, std::chrono::hours(1));
      host_->Close();
    }
    slot_->Set({});
    if (!st) {
      // No connection was made: the framework goes on backing off, as after a failed attempt.
      std::string text = st.error().Message();
      return base::Fail(base::Error::Wrap(std::move(text), st.error(), &sources::kLinkNotHeld));
    }
    return st;
  }
  void Close() override { host_->Close(); }

 private:
  const std::shared_ptr<Host> host_;
  const std::vector<Ref> refs_;  // one per key of the device's tags
  base::Clock& clock_;
  const std::shared_ptr<DeliverySlot> slot_ = std::make_shared<DeliverySlot>();
};

// The device's current hosts, for the writes.
struct HostTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Host>, std::less<>> hosts;  // guarded by mu
};

base::Result<Value> ValueFromJson(const base::Json& j, std::string_view metric) {
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_unsigned()) return Value(j.get<std::uint64_t>());
  if (j.is_number_integer()) return Value(j.get<std::int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  return base::Failf("sparkplug: {} takes a boolean, a number or a text", metric);
}

class SparkplugDriver final : public sources::Driver, public sources::Writer {
 public:
  SparkplugDriver(std::shared_ptr<HostTable> table, std::unique_ptr<sources::Driver> pushed)
      : table_(std::move(table)), pushed_(std::move(pushed)) {}

  void Close() override { pushed_->Close(); }
  void Start(const base::Context& ctx, sources::Emit emit) override {
    pushed_->Start(ctx, std::move(emit));
  }
  std::vector<device::Status> Status() override { return pushed_->Status(); }

  base::Status Write(const base::Context&, const sources::WriteRequest& request) override {
    std::shared_ptr<Host> host;
    {
      std::lock_guard lock(table_->mu);
      if (auto it = table_->hosts.find(request.tag.source.deviceId); it != table_->hosts.end()) {
        host = it->second;
      }
    }
    if (!host) return base::Fail("sparkplug: the device is not connected to its broker");
    auto ref = ParseRef(request.tag.source.path);
    if (!ref) return base::Fail(std::move(ref.error()));
    auto value = ValueFromJson(request.value, ref->metric);
    if (!value) return base::Fail(std::move(value.error()));
    Metric m;
    m.name = ref->metric;
    m.value = std::move(*value);
    return host->Command(ref->group, ref->node, ref->device, {std::move(m)});
  }

 private:
  std::shared_ptr<HostTable> table_;
  std::unique_ptr<sources::Driver> pushed_;
};

}  // namespace

std::string BrokerUrl(const project::Device& d) {
  if (d.tls) return fmt::format("ssl://{}:{}", d.host, d.port != 0 ? d.port : 8883);
  return fmt::format("tcp://{}:{}", d.host, d.port != 0 ? d.port : 1883);
}

base::Duration TimeoutOf(const project::Device& d) {
  const base::Duration least = std::chrono::seconds(5);
  if (d.limits.timeoutMs <= 5000) return least;
  return std::max<base::Duration>(least, std::chrono::milliseconds(d.limits.timeoutMs));
}

std::string LinkOf(const project::Device& d) {
  std::string_view group = base::TrimSpace(d.group);
  if (group.empty()) return BrokerUrl(d) + " every group";
  return fmt::format("{} group {}", BrokerUrl(d), group);
}

tags::AnyValue Plain(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kNone:
      return {};
    case Value::Kind::kBool:
      return *v.Bool();
    case Value::Kind::kInt:
      return *v.Int();
    case Value::Kind::kUint:
      return sources::SignedWhereItFits(*v.Uint());
    case Value::Kind::kFloat:
      return static_cast<double>(*v.Float());
    case Value::Kind::kDouble:
      return *v.Double();
    case Value::Kind::kText:
      return *v.Text();
    case Value::Kind::kBytes: {
      std::string hex;
      hex.reserve(v.Blob()->size() * 2);
      for (std::uint8_t b : *v.Blob()) hex += fmt::format("{:02x}", b);
      return hex;
    }
    case Value::Kind::kTime:
      return base::FormatRfc3339Nano(*v.Time());
  }
  return {};
}

base::Result<DeviceSettings> SettingsOf(const project::Device& d) {
  Config c;
  c.broker = BrokerUrl(d);
  c.insecure = d.tlsInsecureSkipVerify;
  c.username = d.username;
  c.clientId = d.clientId;
  c.hostId = std::string(base::TrimSpace(d.hostId));
  c.group = std::string(base::TrimSpace(d.group));
  c.timeout = TimeoutOf(d);
  // The host's client reconnects by itself once connected: at the device's own pace.
  const sources::generic::Backoff backoff(d.limits);
  c.reconnectInterval = backoff.first;
  c.maxBackoff = backoff.most;
  return DeviceSettings{.host = std::move(c)};
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceSettings>> devices,
    const sources::Deps& deps) {
  auto table = std::make_shared<HostTable>();
  base::Clock* clock = deps.clock != nullptr ? deps.clock : &base::SystemClock();
  sources::PushedSpec<DeviceSettings> spec{
      .name = std::string(kProtocol),
      .bind = [table, clock, logf = deps.logf, secret = deps.secret](
                  const sources::Configured<DeviceSettings>& d,
                  const std::vector<project::Tag>& tags)
          -> base::Result<std::unique_ptr<sources::Listener>> {
        Config cfg = d.config.host;
        if (!cfg.username.empty() && secret) cfg.password = secret(d.device.id, "password");
        cfg.name = d.device.name;
        std::map<std::string, Ref> byKey;
        for (const project::Tag& t : tags) {
          if (auto ref = ParseRef(t.source.path)) byKey.emplace(ref->Key(), std::move(*ref));
        }
        // The host keeps of the births only the metrics the tags read; a device without tags
        // keeps nothing at all (an interest naming no metric).
        cfg.limits.keep = Interest::Only();
        for (const auto& [key, ref] : byKey) {
          cfg.limits.keep.Add(ref.group, ref.node, ref.device, ref.metric);
        }
        auto host = std::make_shared<Host>(std::move(cfg), logf, *clock);
        {
          std::lock_guard lock(table->mu);
          table->hosts.insert_or_assign(d.device.id, host);
        }
        std::vector<Ref> refs;
        refs.reserve(byKey.size());
        for (auto& [key, ref] : byKey) refs.push_back(std::move(ref));
        return std::make_unique<HostListener>(std::move(host), std::move(refs), *clock);
      },
      .key = [](const project::Tag& t) -> base::Result<std::string> {
        auto ref = ParseRef(t.source.path);
        if (!ref) return base::Fail(std::move(ref.error()));
        return ref->Key();
      },
      .link = [](const sources::Configured<DeviceSettings>& d) { return LinkOf(d.device); },
      .takesConnections =
          [](const sources::Configured<DeviceSettings>& d, const base::Context& ctx) {
            return mqtt::TakesConnections(ctx, d.config.host.broker);
          },
      .noWatchdog = true,
  };
  auto pushed = sources::NewPushed(spec, project, devices, deps);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return std::make_unique<SparkplugDriver>(std::move(table), std::move(*pushed));
}

}  // namespace tarveloquin::protocols::sparkplug
