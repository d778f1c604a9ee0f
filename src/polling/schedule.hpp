// The poll schedule of one device poller: each tag's interval and next due time, by the tag's
// index in the poller's own list. Used only by the poller's rounds, so it has no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/durations.hpp"
#include "base/time.hpp"

namespace tarveloquin::polling {

// A tag's index in its poller's list.
using TagIndex = std::uint32_t;

class Schedule {
 public:
  // Room for `n` tags, so that setting their intervals keeps no more than that.
  void Reserve(std::size_t n) { tags_.reserve(n); }

  // Gives a tag its poll interval; only tags with an interval are ever due. A new tag is due at
  // once. An interval too long for nanoseconds is held at the longest one instead of wrapping.
  template <class Rep, class Period>
  void SetInterval(TagIndex tag, std::chrono::duration<Rep, Period> interval) {
    if (tag >= tags_.size()) tags_.resize(std::size_t{tag} + 1);
    tags_[tag].interval = IntervalPlace(base::SaturatingDuration(interval)) + 1;
  }

  // The tags whose next due time is not after `now` (a tag never read included), in ascending
  // index order.
  std::vector<TagIndex> Due(base::Time now) const;
  // The same into `out`, reusing its room: a poller that keeps the list from round to round
  // allocates nothing for it once the list stops growing. True when the list differs from what
  // `out` held.
  bool DueInto(base::Time now, std::vector<TagIndex>& out) const;

  // Moves the next due time of each tag of a cycle that ran from `start` to `end`. A tag that keeps
  // up stays on a fixed grid anchored at its first read; one that fell behind is due again at most
  // 50 ms after the cycle ended (sooner when its interval is shorter): missed slots are not made
  // up. Tags without an interval are ignored.
  void Done(const std::vector<TagIndex>& tags, base::Time start, base::Time end);

  // The smallest interval above zero among the given tags; zero when none has one.
  base::Duration ShortestInterval(const std::vector<TagIndex>& tags) const;

  // Time from `now` to the earliest next due time, held between 0 and 1 hour; 0 while a tag has
  // never been read, 1 hour for a schedule without tags.
  base::Duration NextDue(base::Time now) const;

 private:
  // One a tag, 16 bytes: a device of many tags keeps many, so the next due time is held as
  // seconds and nanoseconds (the schedule compares and adds instants only; their zone does not
  // matter) and the interval as its place among the schedule's intervals.
  struct Entry {
    std::int64_t nextSec = 0;
    std::int32_t nextNanos = -1;  // -1: due at once
    std::uint32_t interval = 0;   // its place in intervals_ plus one; 0: not polled

    bool Polled() const { return interval != 0; }
    bool HasNext() const { return nextNanos >= 0; }
    base::Time Next() const { return base::Time::FromUnix(nextSec, nextNanos); }
    void SetNext(base::Time t) {
      nextSec = t.Unix();
      nextNanos = t.Nanosecond();
    }
    // Not due at `now` yet.
    bool DueAfter(base::Time now) const {
      return HasNext() &&
             (nextSec > now.Unix() || (nextSec == now.Unix() && nextNanos > now.Nanosecond()));
    }
  };
  const Entry* Find(TagIndex tag) const {
    return tag < tags_.size() && tags_[tag].Polled() ? &tags_[tag] : nullptr;
  }
  base::Duration IntervalOf(const Entry& e) const { return intervals_[e.interval - 1]; }
  // The place of `interval` in intervals_, added when the last few places do not hold it (the
  // tags of a device mostly share one or two).
  std::uint32_t IntervalPlace(base::Duration interval);
  std::vector<Entry> tags_;
  std::vector<base::Duration> intervals_;
};

}  // namespace tarveloquin::polling
