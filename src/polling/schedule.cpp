#include "polling/schedule.hpp"

#include <algorithm>

namespace tarveloquin::polling {
namespace {

constexpr base::Duration kCatchUp = std::chrono::milliseconds(50);
constexpr base::Duration kMaxWait = std::chrono::hours(1);

}  // namespace

std::vector<std::string> Schedule::Due(base::Time now) const {
  std::vector<std::string> due;
  DueInto(now, due);
  return due;
}

bool Schedule::DueInto(base::Time now, std::vector<std::string>& out) const {
  bool changed = false;
  std::size_t n = 0;
  for (const auto& [id, e] : tags_) {
    if (e.next && e.next->After(now)) continue;
    if (n == out.size()) {
      out.push_back(id);
      changed = true;
    } else if (out[n] != id) {
      out[n].assign(id);  // keeps the text's room
      changed = true;
    }
    ++n;
  }
  changed = changed || n != out.size();
  out.resize(n);
  return changed;
}

void Schedule::Done(const std::vector<std::string>& tagIds, base::Time start, base::Time end) {
  for (const std::string& id : tagIds) {
    auto it = tags_.find(id);
    if (it == tags_.end()) continue;
    Entry& e = it->second;
    base::Time candidate = e.next.value_or(start).Add(e.interval);
    e.next = candidate.After(end) ? candidate : end.Add(std::min(e.interval, kCatchUp));
  }
}

base::Duration Schedule::ShortestInterval(const std::vector<std::string>& tagIds) const {
  base::Duration shortest{};
  for (const std::string& id : tagIds) {
    auto it = tags_.find(id);
    if (it == tags_.end() || it->second.interval <= base::Duration::zero()) continue;
    if (shortest == base::Duration::zero() || it->second.interval < shortest) {
      shortest = it->second.interval;
    }
  }
  return shortest;
}

base::Duration Schedule::NextDue(base::Time now) const {
  base::Duration wait = kMaxWait;
  for (const auto& [id, e] : tags_) {
    if (!e.next) return base::Duration::zero();
    wait = std::min(wait, e.next->Sub(now));
  }
  return std::max(wait, base::Duration::zero());
}

}  // namespace tarveloquin::polling
