// The health verdict for monitoring systems: an overall status and one check per concern, worked
// out afresh from the engine's status, the active deployment and a resource sample.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "engine/status.hpp"
#include "health/resources.hpp"
#include "project/project.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {

inline constexpr std::string_view kHealthOk = "ok";
inline constexpr std::string_view kHealthIdle = "idle";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthDown = "down";

struct HealthCheck {
  std::string name;
  std::string status;  // "ok", "degraded" or "down"
  std::string detail;  // one sentence for a person
};

struct Health {
  std::string status{kHealthOk};  // "ok", "idle", "degraded" or "down"
  base::Time time;                // of the evaluation, UTC
  std::string version;
  std::int64_t uptimeSec = 0;   // since the API's resource sampler was made
  std::int64_t deployment = 0;  // the version the engine runs; 0 when none
  std::string project;          // the name of the project the engine runs
  std::vector<HealthCheck> checks;
};

// {"status", "time", "version", "uptimeSec", "deployment", "project", "checks"}; checks as [] when
// there are none.
base::Json ToJson(const Health& h);

// What one evaluation reads, each taken once.
struct HealthInputs {
  engine::Status engine;
  health::Resources sample;
  std::optional<store::Deployment> active;  // absent: nothing deployed, or the lookup failed
  // The running project, for device names; null while the engine is idle.
  std::shared_ptr<const project::Project> project;
  // The enabled tags without a usable value (none yet, or one of a quality other than GOOD and
  // UNCERTAIN), as "device.tag" or the tag's name alone, in project order; the "tags" check names
  // them.
  std::vector<std::string> unusableTags;
  base::Time now;
  std::string version;
};

// The rules of the evaluation; never fails.
Health EvaluateHealth(const HealthInputs& in);

}  // namespace tarveloquin::api
