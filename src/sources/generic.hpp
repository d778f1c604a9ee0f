// Pieces the generic polled and pushed drivers share: the kept tags of a project, the back-off
// limits of a device, the state log and the status figures. Internal to the sources package.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "device/status.hpp"
#include "diag/log_fn.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "tags/value.hpp"

namespace tarveloquin::sources::generic {

struct KeptTag {
  project::Tag tag;
  std::chrono::milliseconds interval{};
};

// The enabled tags without an expression, filed by their source's device id in project order,
// each with its poll interval.
inline std::map<std::string, std::vector<KeptTag>, std::less<>> KeptTags(
    const project::Project& project) {
  std::map<std::string, std::vector<KeptTag>, std::less<>> byDevice;
  for (const auto& tag : project.tags) {
    if (!tag.enabled || tag.Calculated()) continue;
    byDevice[tag.source.deviceId].push_back({tag, project::Interval(project, tag)});
  }
  return byDevice;
}

// The reconnect interval (2 s when unset) and the longest back-off (60 s when unset).
struct Backoff {
  base::Duration first;
  base::Duration most;
  explicit Backoff(const project::DeviceLimits& limits)
      : first(limits.reconnectIntervalMs > 0 ? std::chrono::milliseconds(limits.reconnectIntervalMs)
                                             : std::chrono::milliseconds(2000)),
        most(limits.maxBackoffMs > 0 ? std::chrono::milliseconds(limits.maxBackoffMs)
                                     : std::chrono::milliseconds(60000)) {}
  base::Duration Next(base::Duration wait) const { return std::min(wait * 2, most); }
};

// A duration in milliseconds to the microsecond.
inline double Ms(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

// Whole milliseconds from now until `at` when that lies ahead, else 0.
inline std::int64_t MsUntil(base::Time at, base::Time now) {
  if (at.IsZero() || !at.After(now)) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.Sub(now)).count();
}

// The log line of a state change. A device that is connected again may keep its last error for
// the status to show, but the line does not repeat it: in brackets it would read as the reason.
inline void LogState(const diag::LogFn& logf, std::string_view driver, std::string_view device,
                     std::string_view state, std::string_view error) {
  if (error.empty() || state == tarveloquin::device::kStateConnected) {
    diag::Logf(logf, "info", "{} {}: {}", driver, device, state);
  } else {
    diag::Logf(logf, "info", "{} {}: {} ({})", driver, device, state, error);
  }
}

// A value that carries only a quality and its error.
inline tags::Value QualityOnly(std::string_view tagId, std::string_view quality, std::string error,
                               base::Time at) {
  tags::Value v;
  v.tagId = tagId;
  v.quality = tags::Quality(quality);
  v.error = std::move(error);
  v.gatewayTimestamp = at;
  return v;
}

}  // namespace tarveloquin::sources::generic
