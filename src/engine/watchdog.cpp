#include "engine/watchdog.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "project/normalize.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::engine {

StaleThresholds StaleThresholdsOf(const project::Project& project) {
  StaleThresholds out;
  std::int64_t factor =
      project.settings.staleAfterIntervals > 0 ? project.settings.staleAfterIntervals : 3;
  for (const project::Tag& tag : project.tags) {
    if (!tag.enabled || tag.Calculated()) continue;
    const project::Device* device = project::FindDevice(project, tag.source.deviceId);
    if (device != nullptr && sources::EventDriven(device->protocol)) continue;
    // Held below a century, so no product overflows; compared in milliseconds, where any
    // interval of the project fits.
    constexpr std::chrono::milliseconds kCap = std::chrono::hours(876000);
    const std::chrono::milliseconds interval = project::Interval(project, tag);
    base::Duration threshold = kCap;
    if (interval < kCap / factor) threshold = interval * factor;
    out[tag.tagId] = std::max(threshold, kMinStaleThreshold);
  }
  return out;
}

std::string StaleAge(base::Duration age) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  auto seconds = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 499) / 1000);
  return base::FormatDuration(std::chrono::seconds(seconds));
}

void MarkStale(tags::Store& store, const StaleThresholds& thresholds, base::Time now) {
  for (const auto& [id, threshold] : thresholds) {
    // Only the time of a usable value: no copy.
    const std::optional<base::Time> since = store.UsableSince(id);
    if (!since) continue;
    const base::Duration age = now.Sub(*since);
    if (age > threshold) {
      store.SetQuality(id, tags::kStale, "no update for " + StaleAge(age));
    }
  }
}

void MarkStale(tags::Store& store, const WatchList& list, base::Time now) {
  // The slots lie scattered over the store: each is fetched several tags ahead of its check, so
  // a pass waits for memory a few times over instead of once per tag.
  // A check without a miss takes a few nanoseconds, a miss about a hundred: far enough ahead
  // that the time has come in when its turn comes.
  constexpr std::size_t kAhead = 24;
  const std::size_t count = list.watched.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) list.places[list.watched[i + kAhead].position].PrefetchUsableTime();
    const WatchList::Watched& w = list.watched[i];
    const std::string& tagId = list.tags[w.position].tagId;
    // Only the time of a usable value: no copy, no lock, one read of the tag's slot; the tag's
    // record (its identifier) is read only to mark it or to find its slot the first time.
    const std::optional<base::Time> since = store.UsableSinceAt(
        list.places[w.position], [&tagId]() -> std::string_view { return tagId; });
    if (!since) continue;
    const base::Duration age = now.Sub(*since);
    if (age > list.thresholds[w.threshold]) {
      store.SetQuality(tagId, tags::kStale, "no update for " + StaleAge(age));
    }
  }
}

void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 const StaleThresholds& thresholds) {
  while (clock.Sleep(ctx, kStaleTick) == base::Wake::kElapsed) {
    MarkStale(store, thresholds, clock.Now());
  }
}

void RunWatchdog(const base::Context& ctx, base::Clock& clock, tags::Store& store,
                 const WatchList& list) {
  while (clock.Sleep(ctx, kStaleTick) == base::Wake::kElapsed) {
    MarkStale(store, list, clock.Now());
  }
}

}  // namespace tarveloquin::engine
