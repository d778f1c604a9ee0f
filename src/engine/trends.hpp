// Trends: a short in-memory history of the numeric values of trended tags, for the trend charts
// of the management API. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "tags/store.hpp"

namespace tarveloquin::engine {

inline constexpr std::size_t kTrendMaxTags = 200;
inline constexpr std::size_t kTrendRecentPoints = 20000;
inline constexpr std::int64_t kTrendRecentMs = 3600000;   // one hour at full rate
inline constexpr std::int64_t kTrendOlderStepMs = 10000;  // older points at least this far apart
inline constexpr std::int64_t kTrendOlderMs = 86400000;   // and none older than a day

struct TrendPoint {
  std::int64_t t = 0;  // milliseconds since 1970-01-01 UTC
  double v = 0;

  bool operator==(const TrendPoint&) const = default;
};

// The answer to a query.
struct TrendSeries {
  std::string tagId;
  std::vector<TrendPoint> points;  // written [] when empty
  std::optional<double> min;       // null without points
  std::optional<double> max;
  std::optional<double> avg;
  std::int64_t count = 0;  // points in the range before any reduction
};

base::Json ToJson(const TrendPoint& p);
base::Json ToJson(const TrendSeries& s);

// Kept by the engine across runs; every operation may be called from any task. Ages are measured
// against the newest recorded point of a tag, never against the clock.
class Trends {
 public:
  // Deletes the history of every tag that is not in `keep` with true.
  void Retain(const std::unordered_map<std::string, bool>& keep);

  // Adds one point. A tag beyond the first 200 with a history is not recorded.
  void Record(std::string_view tagId, base::Time at, double value);

  // The points of a tag whose time lies in [start, end] (milliseconds since 1970, both
  // included). When maxPoints is at least 4 and fewer than the points found, the range is cut into
  // maxPoints / 2 buckets, each giving its lowest and highest point in time order.
  TrendSeries Query(std::string_view tagId, std::int64_t start, std::int64_t end,
                    int maxPoints) const;

  // The listener that feeds this trend store from the tag value store: usable values ("GOOD",
  // "UNCERTAIN") of the tags in `keys` that are booleans (1 or 0) or finite numbers, at their
  // source time. The trend store must outlive every call of the listener.
  tags::Listener Recorder(std::unordered_set<std::string> keys);

 private:
  struct History {
    std::deque<TrendPoint> recent;  // the newest hour at full rate
    std::deque<TrendPoint> older;   // thinned points of the last day
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, History> data_;  // guarded by mu_
};

}  // namespace tarveloquin::engine
