// The health evaluation and its two routes: the whole document, and the small liveness answer for
// probes that can be asked to fail while the gateway is down.
#include "api/health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "api/query.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "health/sampler.hpp"

namespace tarveloquin::api {

namespace {

// Disk use at which the data directory's volume makes the gateway degraded, and down.
constexpr double kDiskDegradedPercent = 90;
constexpr double kDiskDownPercent = 97;

constexpr std::string_view kBufferFullSuffix = ": store and forward buffer is full";

// The most tags the "tags" check names: a sentence for a person, also when a whole line of
// devices is down.
constexpr std::size_t kMaxNamedTags = 10;

int Rank(std::string_view status) {
  if (status == kHealthDown) return 2;
  if (status == kHealthDegraded) return 1;
  return 0;  // ok, idle
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Appends a check and lets it raise the overall status.
void Add(Health& h, std::string name, std::string_view status, std::string detail) {
  if (Rank(status) > Rank(h.status)) h.status = std::string(status);
  h.checks.push_back({std::move(name), std::string(status), std::move(detail)});
}

void RunningChecks(Health& h, const HealthInputs& in) {
  const engine::Status& st = in.engine;

  // Devices: every state but "disabled" counts; anything but "connected" is offline, also
  // "connecting".
  std::int64_t enabled = 0;
  std::vector<std::string> offline;
  for (const device::Status& d : st.devices) {
    if (d.state == "disabled") continue;
    enabled++;
    if (d.state == "connected") continue;
    std::string name;
    if (in.project != nullptr) {
      auto it = std::find_if(in.project->devices.begin(), in.project->devices.end(),
                             [&](const project::Device& pd) { return pd.id == d.deviceId; });
      if (it != in.project->devices.end()) name = it->name;
    }
    offline.push_back(std::move(name));
  }
  std::int64_t down = static_cast<std::int64_t>(offline.size());
  if (enabled == 0) {
    Add(h, "devices", kHealthOk, "no devices are enabled");
  } else if (down == enabled) {
    Add(h, "devices", kHealthDown, fmt::format("no device answers ({})", Join(offline, ", ")));
  } else if (down > 0) {
    Add(h, "devices", kHealthDegraded,
        fmt::format("{} of {} devices offline ({})", down, enabled, Join(offline, ", ")));
  } else {
    Add(h, "devices", kHealthOk, fmt::format("{} of {} devices connected", enabled, enabled));
  }

  std::int64_t started = 0;
  std::vector<std::string> notConnected;
  std::vector<std::string> buffering;
  for (const engine::DestinationStatus& d : st.destinations) {
    if (d.status.state == "disabled") continue;
    started++;
    if (d.status.state != "connected") notConnected.push_back(d.name);
    if (d.stats.buffering)
      buffering.push_back(fmt::format("{} ({})", d.name, d.stats.buffer.records));
  }
  // A destination that lost messages lately degrades the verdict even when it is connected now.
  std::vector<std::string> dropping;
  for (const engine::DestinationStatus& d : st.destinations) {
    if (d.status.state == "disabled" || !engine::DroppedLately(d.stats, in.now)) continue;
    dropping.push_back(fmt::format("{} dropped {} ({})", d.name,
                                   routing::MessagesText(d.stats.dropped), d.stats.dropReason));
  }
  std::string destinations;
  if (!notConnected.empty()) {
    destinations = fmt::format("{} of {} destinations not connected ({})", notConnected.size(),
                               started, Join(notConnected, ", "));
  }
  for (const std::string& line : dropping) {
    destinations += (destinations.empty() ? "" : "; ") + line;
  }
  if (!destinations.empty()) {
    Add(h, "destinations", kHealthDegraded, std::move(destinations));
  } else {
    Add(h, "destinations", kHealthOk, fmt::format("{} destinations connected", started));
  }

  std::vector<std::string> full;
  for (const std::string& alarm : st.alarms) {
    if (alarm.starts_with("Destination ") && alarm.ends_with(kBufferFullSuffix)) {
      full.push_back(alarm);
    }
  }
  if (!full.empty()) {
    Add(h, "buffers", kHealthDegraded, Join(full, "; "));
  } else if (!buffering.empty()) {
    Add(h, "buffers", kHealthDegraded,
        fmt::format("store and forward is holding data for {}", Join(buffering, ", ")));
  } else {
    Add(h, "buffers", kHealthOk, "no buffered data");
  }

  auto count = [&](std::string_view quality) -> std::int64_t {
    auto it = st.quality.find(std::string(quality));
    return it == st.quality.end() ? 0 : it->second;
  };
  std::int64_t usable = count("GOOD") + count("UNCERTAIN");
  bool lacking = st.activeTags > 0 && usable < st.activeTags;
  std::string tagsDetail = fmt::format("{} of {} tags have a usable value", usable, st.activeTags);
  if (lacking && !in.unusableTags.empty()) {
    const std::size_t named = std::min(in.unusableTags.size(), kMaxNamedTags);
    std::vector<std::string> names(in.unusableTags.begin(),
                                   in.unusableTags.begin() + static_cast<std::ptrdiff_t>(named));
    tagsDetail += fmt::format(" ({}", Join(names, ", "));
    if (named < in.unusableTags.size()) {
      tagsDetail += fmt::format(" and {} more", in.unusableTags.size() - named);
    }
    tagsDetail += ")";
  }
  Add(h, "tags", lacking ? kHealthDegraded : kHealthOk, std::move(tagsDetail));

  if (st.activeAlarms > 0 || st.unackedAlarms > 0) {
    Add(h, "alarms", kHealthDegraded,
        fmt::format("{} active, {} unacknowledged", st.activeAlarms, st.unackedAlarms));
  } else {
    Add(h, "alarms", kHealthOk, "no active alarms");
  }
}

// The enabled tags of the run, discovered ones included, whose current value is not usable.
std::vector<std::string> UnusableTags(const project::Project& p,
                                      const std::vector<project::Tag>& discovered,
                                      const tags::Store& store) {
  std::unordered_map<std::string_view, std::string_view> devices;
  for (const project::Device& d : p.devices) devices.emplace(d.id, d.name);
  std::vector<std::string> out;
  auto note = [&](const project::Tag& t) {
    if (!t.enabled) return;
    if (auto v = store.Get(t.tagId); v && v->quality.Usable()) return;
    auto it = devices.find(t.source.deviceId);
    if (it != devices.end() && !it->second.empty() && !t.name.empty()) {
      out.push_back(fmt::format("{}.{}", it->second, t.name));
    } else {
      out.push_back(t.name);
    }
  };
  for (const project::Tag& t : p.tags) note(t);
  for (const project::Tag& t : discovered) note(t);
  return out;
}

}  // namespace

base::Json ToJson(const Health& h) {
  base::Json j = base::Json::object();
  j["status"] = h.status;
  j["time"] = base::FormatRfc3339Nano(h.time.Utc());
  j["version"] = h.version;
  j["uptimeSec"] = h.uptimeSec;
  j["deployment"] = h.deployment;
  j["project"] = h.project;
  base::Json checks = base::Json::array();
  for (const HealthCheck& c : h.checks) {
    base::Json cj = base::Json::object();
    cj["name"] = c.name;
    cj["status"] = c.status;
    cj["detail"] = c.detail;
    checks.push_back(std::move(cj));
  }
  j["checks"] = std::move(checks);
  return j;
}

Health EvaluateHealth(const HealthInputs& in) {
  Health h;
  h.time = in.now.Utc();
  h.version = in.version;
  h.uptimeSec = in.sample.uptimeSec;
  h.deployment = in.engine.version;
  h.project = in.engine.projectName;

  const bool running = in.engine.state == engine::kStateRunning;
  if (running) {
    Add(h, "runtime", kHealthOk,
        fmt::format("running version {} for {}", in.engine.version,
                    base::FormatDuration(std::chrono::seconds(in.engine.uptimeSec))));
    RunningChecks(h, in);
  } else if (in.active) {
    Add(h, "runtime", kHealthDown,
        fmt::format("version {} is deployed but the runtime is stopped", in.active->version));
  } else {
    h.status = std::string(kHealthIdle);
    Add(h, "runtime", kHealthOk, "nothing is deployed");
  }

  const health::Resources& s = in.sample;
  std::string_view disk = kHealthOk;
  if (s.diskTotalMb > 0) {
    if (s.diskUsedPercent >= kDiskDownPercent) {
      disk = kHealthDown;
    } else if (s.diskUsedPercent >= kDiskDegradedPercent) {
      disk = kHealthDegraded;
    }
  }
  Add(h, "disk", disk,
      fmt::format("{:.1f}% used, {:.0f} MB free", s.diskUsedPercent, s.diskFreeMb));
  return h;
}

api::Health Server::Health() {
  HealthInputs in;
  if (engine_ != nullptr) {
    in.engine = engine_->Status();
    in.project = engine_->Project();
    if (in.project != nullptr && in.engine.state == engine::kStateRunning) {
      in.unusableTags = UnusableTags(*in.project, in.engine.discoveredTags, engine_->Tags());
    }
  }
  in.sample = sampler_->Sample();
  in.now = clock_.Now();
  if (auto active = store_->ActiveDeployment(); active) in.active = std::move(*active);
  in.version = opt_.version;
  return EvaluateHealth(in);
}

base::Result<Reply> Server::GetHealth(Request&) { return ToJson(Health()); }

platform::HttpServerResponse Server::Healthz(Request& r) {
  api::Health h = Health();
  bool strict = !QueryValue(r.query, "strict").value_or("").empty();
  base::Json j = base::Json::object();
  j["status"] = h.status;
  j["uptimeSec"] = h.uptimeSec;
  j["version"] = h.version;
  return JsonReply(strict && h.status == kHealthDown ? 503 : 200, j);
}

}  // namespace tarveloquin::api
