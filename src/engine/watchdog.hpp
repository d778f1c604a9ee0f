// The stale-value watchdog of a run: once a second it marks STALE every watched tag whose last
// usable value is older than its threshold.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "project/project.hpp"
#include "tags/store.hpp"

namespace tarveloquin::engine {

inline constexpr base::Duration kStaleTick = std::chrono::seconds(1);
inline constexpr base::Duration kMinStaleThreshold = std::chrono::seconds(3);

// Tag identifier -> how old its value may grow. Watched are the enabled tags without an
// expression whose device is not event-driven (a tag whose device is missing is watched); the
// threshold is the tag's poll interval times the project's staleAfterIntervals (3 when not set),
// at least 3 s.
using StaleThresholds = std::unordered_map<std::string, base::Duration>;
StaleThresholds StaleThresholdsOf(const project::Project& project);

// One pass at time `now`: a usable value older than its threshold (strictly) becomes STALE with
// "no update for <age>".
void MarkStale(tags::Store& store, const StaleThresholds& thresholds, base::Time now);

// A watched tag with its place in the store, so a pass finds its value without a look-up by name.
struct Watched {
  std::string_view tagId;  // a text that outlives the watchdog (the run's project's)
  base::Duration threshold;
  tags::Store::Place* place = nullptr;  // the run's place of the tag; never null
};
// The same pass over places.
void MarkStale(tags::Store& store, std::span<const Watched> watched, base::Time now);

// The age as the STALE text writes it: to the nearest second, halves up ("4s", "1m30s",
// "2h0m0s").
std::string StaleAge(base::Duration age);

// The watchdog's loop: a pass every second of `clock` until `ctx` ends.
void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 const StaleThresholds& thresholds);
void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 std::span<const Watched> watched);

}  // namespace tarveloquin::engine
