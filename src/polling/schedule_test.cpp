#include "polling/schedule.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarveloquin::polling {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kT0 = base::Time::FromUnix(1'767'225'600);
base::Time At(base::Duration d) { return kT0.Add(d); }

// The worked example with an interval of 1 s: on the grid while the poller keeps up; after an
// overrun, 50 ms after the cycle end, and on the new grid from there.
TEST(ScheduleTest, WorkedExample) {
  struct Cycle {
    base::Duration start, end, wantNext;
  };
  const std::vector<Cycle> cycles = {
      {0ms, 200ms, 1000ms},
      {1000ms, 1300ms, 2000ms},
      {2000ms, 3500ms, 3550ms},  // candidate 3.0 s is not after 3.5 s
      {3550ms, 3600ms, 4550ms},
  };
  Schedule s;
  s.SetInterval(0, 1s);
  for (const Cycle& c : cycles) {
    ASSERT_THAT(s.Due(At(c.start)), ElementsAre(0u)) << c.start.count();
    s.Done({0}, At(c.start), At(c.end));
    EXPECT_EQ(s.NextDue(At(c.end)), c.wantNext - c.end) << c.start.count();
    EXPECT_THAT(s.Due(At(c.wantNext - 1ns)), IsEmpty());
  }
}

TEST(ScheduleTest, NewTagsAreDueAtOnceInIndexOrder) {
  Schedule s;
  EXPECT_EQ(s.NextDue(kT0), 1h);  // nothing to poll
  s.SetInterval(2, 1s);
  s.SetInterval(1, 5s);
  s.SetInterval(0, 2s);
  s.SetInterval(7, 3s);
  s.SetInterval(7, 0s);  // the last interval given holds
  EXPECT_THAT(s.Due(kT0), ElementsAre(0u, 1u, 2u, 7u));
  s.Done({1, 2}, kT0, At(10ms));
  EXPECT_EQ(s.NextDue(At(10ms)), 0ns);  // tag 0 was never read
  EXPECT_THAT(s.Due(At(10ms)), ElementsAre(0u, 7u));
  s.Done({0, 7}, At(10ms), At(20ms));
  EXPECT_EQ(s.NextDue(At(20ms)), 0ns);  // tag 7: an interval of 0 keeps it due
  Schedule t;
  t.SetInterval(2, 1s);
  t.SetInterval(0, 2s);
  t.Done({0, 2}, kT0, At(10ms));
  EXPECT_EQ(t.NextDue(At(20ms)), 980ms);  // tag 2 at 1 s; indexes 1 and 3.. have no tag
  EXPECT_EQ(t.NextDue(At(4s)), 0ns);      // overdue is never negative
  EXPECT_THAT(t.Due(At(2010ms)), ElementsAre(0u, 2u));
}

// Tags of many intervals, given in an order that repeats them close by (a, b, c, a, ...) and far
// apart: each keeps its own.
TEST(ScheduleTest, EachTagKeepsItsOwnIntervalAmongMany) {
  constexpr int kTags = 60;
  constexpr int kIntervals = 25;
  auto intervalOf = [](int tag) {
    return std::chrono::milliseconds(100 * (1 + (tag < 20 ? tag % 3 : tag % kIntervals)));
  };
  Schedule s;
  s.Reserve(kTags);
  std::vector<TagIndex> all;
  for (int tag = 0; tag < kTags; ++tag) {
    s.SetInterval(static_cast<TagIndex>(tag), intervalOf(tag));
    all.push_back(static_cast<TagIndex>(tag));
  }
  s.Done(all, At(0ms), At(10ms));
  for (int tag = 0; tag < kTags; ++tag) {
    const base::Duration due = intervalOf(tag);
    EXPECT_THAT(s.Due(At(due - 1ns)), ::testing::Not(::testing::Contains(tag))) << tag;
    EXPECT_THAT(s.Due(At(due)), ::testing::Contains(tag)) << tag;
  }
  EXPECT_EQ(s.ShortestInterval(all), 100ms);
}

// A list kept from round to round holds exactly the tags due now: longer or shorter than the
// last round's, never a leftover of it.
TEST(ScheduleTest, DueIntoReplacesTheKeptList) {
  Schedule s;
  s.SetInterval(0, 1s);
  s.SetInterval(1, 5s);
  s.SetInterval(2, 1s);
  std::vector<TagIndex> kept = {9, 8, 7, 6};
  EXPECT_TRUE(s.DueInto(kT0, kept));
  EXPECT_THAT(kept, ElementsAre(0u, 1u, 2u));
  EXPECT_FALSE(s.DueInto(kT0, kept));  // the same list again
  s.Done(kept, kT0, At(10ms));
  EXPECT_TRUE(s.DueInto(At(1s), kept));  // shorter
  EXPECT_THAT(kept, ElementsAre(0u, 2u));
  EXPECT_TRUE(s.DueInto(At(500ms), kept));
  EXPECT_THAT(kept, IsEmpty());
  EXPECT_FALSE(s.DueInto(At(500ms), kept));
  EXPECT_TRUE(s.DueInto(At(5s), kept));
  EXPECT_THAT(kept, ElementsAre(0u, 1u, 2u));
  s.Done({1}, At(5s), At(5s));
  kept = {0, 1};
  EXPECT_TRUE(s.DueInto(At(5s), kept));  // as long, with another tag
  EXPECT_THAT(kept, ElementsAre(0u, 2u));
}

TEST(ScheduleTest, NextDueIsHeldToOneHour) {
  Schedule s;
  s.SetInterval(0, 3h);
  s.Done({0}, kT0, kT0);
  EXPECT_EQ(s.NextDue(kT0), 1h);
  EXPECT_EQ(s.NextDue(At(2h + 57min)), 3min);
}

TEST(ScheduleTest, FallingBehindCatchesUpAfterTheSmallerOfIntervalAnd50ms) {
  struct Case {
    base::Duration interval, wantAfterEnd;
  };
  for (const Case& c : std::vector<Case>{{20ms, 20ms}, {5s, 50ms}, {50ms, 50ms}}) {
    Schedule s;
    s.SetInterval(0, c.interval);
    s.Done({0}, kT0, At(10s));  // a cycle far longer than the interval
    EXPECT_EQ(s.NextDue(At(10s)), c.wantAfterEnd) << c.interval.count();
  }
}

TEST(ScheduleTest, OnlyTagsWithAnIntervalCount) {
  Schedule s;
  s.SetInterval(0, 2s);
  s.SetInterval(1, 500ms);
  s.SetInterval(2, 0s);
  s.Done({9}, kT0, kT0);  // ignored: no such tag
  EXPECT_EQ(s.NextDue(kT0), 0ns);
  EXPECT_EQ(s.ShortestInterval({0, 1, 2, 9}), 500ms);
  EXPECT_EQ(s.ShortestInterval({2, 9}), 0ns);
  EXPECT_EQ(s.ShortestInterval({}), 0ns);
}

// An interval of 10^13 ms does not fit nanoseconds: it is held at the longest one, so the tag
// waits instead of wrapping to a negative interval and being read on every pass.
TEST(ScheduleTest, IntervalsTooLongForNanosecondsDoNotWrap) {
  for (auto interval :
       {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max()}) {
    Schedule s;
    s.SetInterval(0, interval);
    EXPECT_EQ(s.ShortestInterval({0}), base::Duration::max());
    s.Done({0}, kT0, At(10ms));
    EXPECT_THAT(s.Due(At(1s)), IsEmpty());
    EXPECT_EQ(s.NextDue(At(1s)), 1h);
  }
}

}  // namespace
}  // namespace tarveloquin::polling
