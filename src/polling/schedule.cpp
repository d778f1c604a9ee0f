#include "polling/schedule.hpp"

#include <algorithm>

namespace tarveloquin::polling {
namespace {

constexpr base::Duration kCatchUp = std::chrono::milliseconds(50);
constexpr base::Duration kMaxWait = std::chrono::hours(1);

}  // namespace

std::uint32_t Schedule::IntervalPlace(base::Duration interval) {
  constexpr std::size_t kLooked = 16;
  const std::size_t n = intervals_.size();
  for (std::size_t i = n; i > 0 && i + kLooked > n; --i) {
    if (intervals_[i - 1] == interval) return static_cast<std::uint32_t>(i - 1);
  }
  intervals_.push_back(interval);
  return static_cast<std::uint32_t>(n);
}

std::vector<TagIndex> Schedule::Due(base::Time now) const {
  std::vector<TagIndex> due;
  DueInto(now, due);
  return due;
}

bool Schedule::DueInto(base::Time now, std::vector<TagIndex>& out) const {
  bool changed = false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    const Entry& e = tags_[i];
    if (!e.Polled() || e.DueAfter(now)) continue;
    const auto tag = static_cast<TagIndex>(i);
    if (n == out.size()) {
      out.push_back(tag);
      changed = true;
    } else if (out[n] != tag) {
      out[n] = tag;
      changed = true;
    }
    ++n;
  }
  changed = changed || n != out.size();
  out.resize(n);
  return changed;
}

void Schedule::Done(const std::vector<TagIndex>& tags, base::Time start, base::Time end) {
  for (TagIndex tag : tags) {
    if (Find(tag) == nullptr) continue;
    Entry& e = tags_[tag];
    const base::Duration interval = IntervalOf(e);
    base::Time candidate = (e.HasNext() ? e.Next() : start).Add(interval);
    e.SetNext(candidate.After(end) ? candidate : end.Add(std::min(interval, kCatchUp)));
  }
}

base::Duration Schedule::ShortestInterval(const std::vector<TagIndex>& tags) const {
  base::Duration shortest{};
  for (TagIndex tag : tags) {
    const Entry* e = Find(tag);
    if (e == nullptr || IntervalOf(*e) <= base::Duration::zero()) continue;
    if (shortest == base::Duration::zero() || IntervalOf(*e) < shortest) shortest = IntervalOf(*e);
  }
  return shortest;
}

base::Duration Schedule::NextDue(base::Time now) const {
  base::Duration wait = kMaxWait;
  for (const Entry& e : tags_) {
    if (!e.Polled()) continue;
    if (!e.HasNext()) return base::Duration::zero();
    wait = std::min(wait, e.Next().Sub(now));
  }
  return std::max(wait, base::Duration::zero());
}

}  // namespace tarveloquin::polling
