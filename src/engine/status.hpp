// The engine's status document: the run's identity, its devices, destinations and routes, tag
// counts by quality, the request rate, the clock check, delivery counters and system alarms. The
// management API, its event streams and the console's status line read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "device/status.hpp"
#include "engine/alarms.hpp"
#include "project/project.hpp"
#include "routing/delivery.hpp"
#include "routing/router.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"
#include "timesync/status.hpp"

namespace tarveloquin::engine {

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";

struct DestinationStatus {
  std::string id;
  std::string name;
  std::string type;
  adapter::Status status;  // state "disabled" for a destination the run has no worker for
  routing::DeliveryStats stats;
};

base::Json ToJson(const DestinationStatus& s);

// How long a destination that lost messages is named among the status's alarms and in the health
// verdict after its last loss.
inline constexpr base::Duration kDropShownFor = base::minutes(10);
// Whether the destination lost a message within kDropShownFor before `now`.
bool DroppedLately(const routing::DeliveryStats& stats, base::Time now);

struct Status {
  std::string state{kStateStopped};
  bool publishing = false;
  std::string projectId;
  std::string projectName;
  std::int64_t version = 0;
  base::Time startedAt;
  std::int64_t uptimeSec = 0;
  std::vector<device::Status> devices;
  std::vector<DestinationStatus> destinations;
  std::map<std::string, routing::RouteStats> routes;
  std::map<std::string, std::int64_t> quality;  // quality word -> tags holding it
  std::int64_t activeTags = 0;
  double requestsPerSec = 0;
  std::uint64_t pollErrors = 0;
  timesync::Status clock;  // every field zero while stopped
  std::uint64_t published = 0;
  std::uint64_t destErrors = 0;
  std::int64_t buffered = 0;
  std::vector<std::string> alarms;  // system alarms, in byte order
  std::int64_t activeAlarms = 0;
  std::int64_t unackedAlarms = 0;
  std::vector<project::Tag> discoveredTags;
};

// Every key always, lists and tables as [] and {} when empty, except "discoveredTags", which is
// left out when empty.
base::Json ToJson(const Status& s);

// The devices' request rate between two status calls. The first computation measures from the
// moment of construction; calls less than 1 s apart keep the last rate.
class RequestRate {
 public:
  explicit RequestRate(base::Instant start) : lastAt_(start) {}

  // Takes the devices' request total at `now` and returns the rate, cut to one decimal. A total
  // below the last one (the counters of a new run) keeps the last rate and becomes the new base.
  double Update(std::uint64_t total, base::Instant now);

 private:
  std::mutex mu_;
  std::uint64_t lastReq_ = 0;  // guarded by mu_
  base::Instant lastAt_;       // guarded by mu_
  double lastRps_ = 0;         // guarded by mu_
};

// One run as the status sees it, taken together with the run's clock check under the engine's
// lock.
struct StatusRun {
  // Holds the run for the length of the call; null while the engine is idle.
  std::shared_ptr<const void> keep;
  const project::Project* project = nullptr;  // null while idle
  std::int64_t version = 0;
  base::Time startedAt;
  std::vector<sources::Driver*> drivers;  // the started drivers, in the run's order
  // The run's delivery worker of a destination identifier, or null.
  std::function<routing::Delivery*(std::string_view destinationId)> delivery;
  std::function<std::map<std::string, routing::RouteStats>()> routes;  // Stats of the router
  std::function<timesync::Status()> clockCheck;  // empty: the run has none ("off")
  std::vector<project::Tag> discovered;          // in the order taken
  std::function<std::vector<AlarmState>()> alarms;
};

struct StatusDeps {
  std::function<StatusRun()> current;
  const tags::Store* store = nullptr;
  RequestRate* rate = nullptr;
  base::Clock* clock = nullptr;  // the system clock when null
};

// The status document; never fails.
Status BuildStatus(const StatusDeps& deps);

}  // namespace tarveloquin::engine
