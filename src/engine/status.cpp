#include "engine/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace tarveloquin::engine {

base::Json ToJson(const DestinationStatus& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["type"] = s.type;
  j["status"] = adapter::ToJson(s.status);
  j["stats"] = routing::ToJson(s.stats);
  return j;
}

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.state;
  j["publishing"] = s.publishing;
  j["projectId"] = s.projectId;
  j["projectName"] = s.projectName;
  j["version"] = s.version;
  j["startedAt"] = base::FormatRfc3339Nano(s.startedAt);
  j["uptimeSec"] = s.uptimeSec;
  base::Json devices = base::Json::array();
  for (const device::Status& d : s.devices) devices.push_back(device::ToJson(d));
  j["devices"] = std::move(devices);
  base::Json destinations = base::Json::array();
  for (const DestinationStatus& d : s.destinations) destinations.push_back(ToJson(d));
  j["destinations"] = std::move(destinations);
  base::Json routes = base::Json::object();
  for (const auto& [id, stats] : s.routes) routes[id] = routing::ToJson(stats);
  j["routes"] = std::move(routes);
  base::Json quality = base::Json::object();
  for (const auto& [word, count] : s.quality) quality[word] = count;
  j["quality"] = std::move(quality);
  j["activeTags"] = s.activeTags;
  j["requestsPerSec"] = s.requestsPerSec;
  j["pollErrors"] = s.pollErrors;
  j["clock"] = timesync::ToJson(s.clock);
  j["published"] = s.published;
  j["destinationErrors"] = s.destErrors;
  j["buffered"] = s.buffered;
  j["alarms"] = s.alarms;
  j["activeAlarms"] = s.activeAlarms;
  j["unackedAlarms"] = s.unackedAlarms;
  if (!s.discoveredTags.empty()) {
    base::Json tags = base::Json::array();
    for (const project::Tag& t : s.discoveredTags) tags.push_back(project::ToJson(t));
    j["discoveredTags"] = std::move(tags);
  }
  return j;
}

bool DroppedLately(const routing::DeliveryStats& stats, base::Time now) {
  return !stats.lastDropAt.IsZero() && now.Before(stats.lastDropAt.Add(kDropShownFor));
}

double RequestRate::Update(std::uint64_t total, base::Instant now) {
  std::lock_guard lock(mu_);
  auto elapsed = std::chrono::duration<double>(now - lastAt_);
  if (elapsed >= std::chrono::seconds(1)) {
    if (total >= lastReq_) lastRps_ = static_cast<double>(total - lastReq_) / elapsed.count();
    lastReq_ = total;
    lastAt_ = now;
  }
  return std::trunc(lastRps_ * 10) / 10;
}

Status BuildStatus(const StatusDeps& deps) {
  base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClock();
  StatusRun run = deps.current ? deps.current() : StatusRun{};
  Status s;
  if (run.project == nullptr) return s;
  const project::Project& p = *run.project;

  s.state = std::string(kStateRunning);
  s.publishing = true;
  s.projectId = p.id;
  s.projectName = p.name;
  s.version = run.version;
  s.startedAt = run.startedAt;
  s.clock = run.clockCheck ? run.clockCheck() : timesync::Status{.state = "off"};
  s.discoveredTags = run.discovered;
  s.uptimeSec =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().Sub(run.startedAt)).count();

  for (sources::Driver* driver : run.drivers) {
    if (driver == nullptr) continue;
    for (device::Status& d : driver->Status()) s.devices.push_back(std::move(d));
  }
  std::unordered_map<std::string_view, std::string_view> names;
  for (const project::Device& d : p.devices) names[d.id] = d.name;  // the last of an id holds
  std::uint64_t requests = 0;
  for (device::Status& d : s.devices) {
    if (auto it = names.find(d.deviceId); it != names.end()) d.name = std::string(it->second);
    s.pollErrors += d.timeouts + d.exceptions + d.errors;
    requests += d.requests;
  }
  if (deps.rate != nullptr) s.requestsPerSec = deps.rate->Update(requests, clock.Steady());

  for (const project::Destination& d : p.destinations) {
    DestinationStatus ds{.id = d.id, .name = d.name, .type = d.type, .status = {}, .stats = {}};
    ds.status.state = "disabled";
    routing::Delivery* worker = run.delivery ? run.delivery(d.id) : nullptr;
    if (worker != nullptr) {
      ds.status = worker->Destination().Status();
      ds.stats = worker->Stats();
      s.published += ds.stats.sent;
      // A message lost is a delivery error as much as a failed send; a failed send that lost its
      // messages counts as those messages.
      s.destErrors += ds.stats.failed + ds.stats.dropped - ds.stats.lossySends;
      s.buffered += ds.stats.buffer.records;
      if (ds.stats.bufferAlarm) {
        s.alarms.push_back(fmt::format("Destination {}: store and forward buffer is full", d.name));
      }
      // A full buffer under "alarm" has its own line, which says it all.
      if (!ds.stats.bufferAlarm && DroppedLately(ds.stats, clock.Now())) {
        s.alarms.push_back(fmt::format("Destination {}: {} dropped ({})", d.name,
                                       routing::MessagesText(ds.stats.dropped),
                                       ds.stats.dropReason));
      }
    }
    s.destinations.push_back(std::move(ds));
  }

  if (run.routes) s.routes = run.routes();

  auto count = [&](const project::Tag& t) {
    if (!t.enabled) return;
    s.activeTags++;
    if (deps.store == nullptr) return;
    if (auto v = deps.store->Get(t.tagId)) s.quality[v->quality.Text()]++;
  };
  for (const project::Tag& t : p.tags) count(t);
  for (const project::Tag& t : run.discovered) count(t);

  if (run.alarms) {
    for (const AlarmState& a : run.alarms()) {
      if (a.active) s.activeAlarms++;
      if (!a.acked) s.unackedAlarms++;
    }
  }
  std::sort(s.alarms.begin(), s.alarms.end());
  return s;
}

}  // namespace tarveloquin::engine
