// The poll schedule of one device poller: each tag's interval and next due time. Used only by the
// poller's own task, so it has no lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/durations.hpp"
#include "base/time.hpp"

namespace tarveloquin::polling {

class Schedule {
 public:
  // Gives a tag its poll interval; only tags with an interval are ever due. A new tag is due at
  // once. An interval too long for nanoseconds is held at the longest one instead of wrapping.
  template <class Rep, class Period>
  void SetInterval(const std::string& tagId, std::chrono::duration<Rep, Period> interval) {
    tags_[tagId].interval = base::SaturatingDuration(interval);
  }

  // The tags whose next due time is not after `now` (a tag never read included), in ascending
  // byte order.
  std::vector<std::string> Due(base::Time now) const;
  // The same into `out`, reusing its room: a poller that keeps the list from round to round
  // allocates nothing for it once the list stops growing. True when the list differs from what
  // `out` held.
  bool DueInto(base::Time now, std::vector<std::string>& out) const;

  // Moves the next due time of each tag of a cycle that ran from `start` to `end`. A tag that keeps
  // up stays on a fixed grid anchored at its first read; one that fell behind is due again at most
  // 50 ms after the cycle ended (sooner when its interval is shorter): missed slots are not made
  // up.
  void Done(const std::vector<std::string>& tagIds, base::Time start, base::Time end);

  // The smallest interval above zero among the given tags; zero when none has one.
  base::Duration ShortestInterval(const std::vector<std::string>& tagIds) const;

  // Time from `now` to the earliest next due time, held between 0 and 1 hour; 0 while a tag has
  // never been read, 1 hour for a schedule without tags.
  base::Duration NextDue(base::Time now) const;

 private:
  struct Entry {
    base::Duration interval{};
    std::optional<base::Time> next;  // none: due at once
  };
  std::map<std::string, Entry, std::less<>> tags_;
};

}  // namespace tarveloquin::polling
