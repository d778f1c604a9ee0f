#include "engine/trends.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"

namespace tarveloquin::engine {

using base::Json;

Json ToJson(const TrendPoint& p) {
  Json j = Json::object();
  j["t"] = p.t;
  j["v"] = p.v;
  return j;
}

Json ToJson(const TrendSeries& s) {
  auto orNull = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json points = Json::array();
  for (const TrendPoint& p : s.points) points.push_back(ToJson(p));
  Json j = Json::object();
  j["tagId"] = s.tagId;
  j["points"] = std::move(points);
  j["min"] = orNull(s.min);
  j["max"] = orNull(s.max);
  j["avg"] = orNull(s.avg);
  j["count"] = s.count;
  return j;
}

void Trends::Retain(const std::unordered_map<std::string, bool>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(data_, [&](const auto& entry) {
    auto it = keep.find(entry.first);
    return it == keep.end() || !it->second;
  });
}

void Trends::Record(std::string_view tagId, base::Time at, double value) {
  std::lock_guard lock(mu_);
  auto it = data_.find(std::string(tagId));
  if (it == data_.end()) {
    if (data_.size() >= kTrendMaxTags) return;
    it = data_.emplace(std::string(tagId), History{}).first;
  }
  History& h = it->second;
  std::int64_t now = at.UnixMilli();
  h.recent.push_back({now, value});
  while (h.recent.size() > kTrendRecentPoints || h.recent.front().t < now - kTrendRecentMs) {
    TrendPoint p = h.recent.front();
    h.recent.pop_front();
    if (!h.older.empty() && p.t - h.older.back().t < kTrendOlderStepMs) continue;
    h.older.push_back(p);
  }
  while (!h.older.empty() && h.older.front().t < now - kTrendOlderMs) h.older.pop_front();
}

TrendSeries Trends::Query(std::string_view tagId, std::int64_t start, std::int64_t end,
                          int maxPoints) const {
  TrendSeries s;
  s.tagId = std::string(tagId);
  std::vector<TrendPoint> found;
  {
    std::lock_guard lock(mu_);
    auto it = data_.find(s.tagId);
    if (it != data_.end()) {
      for (const auto* list : {&it->second.older, &it->second.recent}) {
        for (const TrendPoint& p : *list) {
          if (p.t >= start && p.t <= end) found.push_back(p);
        }
      }
    }
  }
  s.count = static_cast<std::int64_t>(found.size());
  if (found.empty()) return s;
  double lo = found.front().v;
  double hi = found.front().v;
  double sum = 0;
  for (const TrendPoint& p : found) {
    lo = std::min(lo, p.v);
    hi = std::max(hi, p.v);
    sum += p.v;
  }
  s.min = lo;
  s.max = hi;
  s.avg = sum / static_cast<double>(found.size());
  if (maxPoints < 4 || static_cast<std::size_t>(maxPoints) >= found.size()) {
    s.points = std::move(found);
    return s;
  }
  const int buckets = maxPoints / 2;
  // As real numbers: the bounds come from outside and their difference may not fit.
  const double width = (static_cast<double>(end) - static_cast<double>(start)) / buckets;
  std::size_t next = 0;
  for (int j = 1; j <= buckets && next < found.size(); ++j) {
    const double edge = static_cast<double>(start) + j * width;
    std::size_t first = next;
    while (next < found.size() && (j == buckets || static_cast<double>(found[next].t) <= edge)) {
      ++next;
    }
    if (next == first) continue;
    std::size_t low = first;
    std::size_t high = first;
    for (std::size_t i = first + 1; i < next; ++i) {
      if (found[i].v < found[low].v) low = i;
      if (found[i].v > found[high].v) high = i;
    }
    if (low == high) {
      s.points.push_back(found[low]);
    } else if (found[low].t < found[high].t) {
      s.points.push_back(found[low]);
      s.points.push_back(found[high]);
    } else {
      s.points.push_back(found[high]);
      s.points.push_back(found[low]);
    }
  }
  return s;
}

tags::Listener Trends::Recorder(std::unordered_set<std::string> keys) {
  auto shared = std::make_shared<const std::unordered_set<std::string>>(std::move(keys));
  return [this, keys = std::move(shared)](const tags::Value& value) {
    if (!value.quality.Usable() || !keys->contains(value.tagId)) return;
    auto n = value.Number();
    if (!n) return;
    Record(value.tagId, value.sourceTimestamp, *n);
  };
}

}  // namespace tarveloquin::engine
