// The stale-value watchdog of a run: once a second it marks STALE every watched tag whose last
// usable value is older than its threshold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// A run's watched tags with their places in the store, so a pass finds each value without a
// look-up by name. A run watches nearly every tag, so a tag costs 8 bytes here: its identifier and
// place are found by its position among the run's tags, its threshold among the few distinct ones.
struct WatchList {
  struct Watched {
    std::uint32_t position = 0;   // in `tags` and `places`
    std::uint32_t threshold = 0;  // its place in `thresholds`
  };
  std::vector<Watched> watched;
  std::vector<base::Duration> thresholds;
  // Outlive the watchdog (the run's project's tags and places): by position, every place set.
  std::span<const project::Tag> tags;
  tags::Store::Place* places = nullptr;
};
// The same pass over places.
void MarkStale(tags::Store& store, const WatchList& list, base::Time now);

// The age as the STALE text writes it: to the nearest second, halves up ("4s", "1m30s",
// "2h0m0s").
std::string StaleAge(base::Duration age);

// The watchdog's loop: a pass every second of `clock` until `ctx` ends.
void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 const StaleThresholds& thresholds);
void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 const WatchList& list);

}  // namespace tarveloquin::engine
