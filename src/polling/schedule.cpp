#include "polling/schedule.hpp"

#include <algorithm>

namespace tarveloquin::polling {
namespace {

constexpr base::Duration kCatchUp = std::chrono::milliseconds(50);
constexpr base::Duration kMaxWait = std::chrono::hours(1);

}  // namespace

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
    if (!e.polled || e.DueAfter(now)) continue;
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
    base::Time candidate = (e.hasNext ? e.Next() : start).Add(e.interval);
    e.SetNext(candidate.After(end) ? candidate : end.Add(std::min(e.interval, kCatchUp)));
  }
}

base::Duration Schedule::ShortestInterval(const std::vector<TagIndex>& tags) const {
  base::Duration shortest{};
  for (TagIndex tag : tags) {
    const Entry* e = Find(tag);
    if (e == nullptr || e->interval <= base::Duration::zero()) continue;
    if (shortest == base::Duration::zero() || e->interval < shortest) shortest = e->interval;
  }
  return shortest;
}

base::Duration Schedule::NextDue(base::Time now) const {
  base::Duration wait = kMaxWait;
  for (const Entry& e : tags_) {
    if (!e.polled) continue;
    if (!e.hasNext) return base::Duration::zero();
    wait = std::min(wait, e.Next().Sub(now));
  }
  return std::max(wait, base::Duration::zero());
}

}  // namespace tarveloquin::polling
