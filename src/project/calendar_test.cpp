#include "project/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::project {
namespace {

using base::Time;

Time At(std::string_view rfc3339) {
  auto t = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// "" for the zero time, else the time as RFC 3339 in its own zone.
std::string Show(Time t) { return t.IsZero() ? "" : base::FormatRfc3339(t); }

TEST(ParseDate, AcceptsFullAndEveryYearDatesAndNamesTheFault) {
  const char* kWriteAs = "is not a date; write it as 2026-12-25, or 12-25 for every year";
  const char* kNoSuchDay = "is not a date: there is no such day";
  struct Case {
    std::string text;
    Date want;
    const char* error;  // nullptr: parses
  } cases[] = {
      {" 2026-12-25\t", {2026, 12, 25}, nullptr},
      {"12-25", {0, 12, 25}, nullptr},
      {"02-29", {0, 2, 29}, nullptr},
      {"2028-02-29", {2028, 2, 29}, nullptr},
      {"1970-01-01", {1970, 1, 1}, nullptr},
      {"9999-12-31", {9999, 12, 31}, nullptr},
      {"2026-02-29", {}, kNoSuchDay},
      {"2100-02-29", {}, kNoSuchDay},
      {"2026-13-01", {}, kNoSuchDay},
      {"2026-04-31", {}, kNoSuchDay},
      {"00-10", {}, kNoSuchDay},
      {"12-00", {}, kNoSuchDay},
      {"1969-01-01", {}, kWriteAs},
      {"10000-01-01", {}, kWriteAs},
      {"2026--01", {}, kWriteAs},
      {"2026-12-25-1", {}, kWriteAs},
      {"25", {}, kWriteAs},
      {"", {}, kWriteAs},
      {"2026-+1-01", {}, kWriteAs},
      {"2026-1x-01", {}, kWriteAs},
      {"2026-99999999999999999999-01", {}, kWriteAs},
      {"2026/12/25", {}, kWriteAs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDate(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The text is quoted as the user wrote it, blanks included.
      EXPECT_EQ(got.error().Message(), base::Quote(c.text) + " " + c.error);
    }
  }
}

TEST(ParseClock, AcceptsTwentyFourHourTimesAndNamesTheFault) {
  const char* kWriteAs = "is not a time of day; write it as 06:30 (24-hour)";
  const char* kRange = "is not a time of day: hours go to 23, minutes and seconds to 59";
  struct Case {
    std::string text;
    TimeOfDay want;
    const char* error;
  } cases[] = {
      {"6:30", {6, 30, 0}, nullptr},
      {" 06:30:00 ", {6, 30, 0}, nullptr},
      {"23:59:59", {23, 59, 59}, nullptr},
      {"0:0", {0, 0, 0}, nullptr},
      {"24:00", {}, kRange},
      {"6:30:60", {}, kRange},
      {"12:60", {}, kRange},
      {"006:30", {}, kWriteAs},
      {"6", {}, kWriteAs},
      {"6:30:00:00", {}, kWriteAs},
      {"6::00", {}, kWriteAs},
      {"-1:30", {}, kWriteAs},
      {"6:3a", {}, kWriteAs},
      {"6.30", {}, kWriteAs},
      {"", {}, kWriteAs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseClock(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), base::Quote(c.text) + " " + c.error);
    }
  }
}

TEST(CalendarCheck, GivesTheFirstFaultInOrder) {
  struct Case {
    Calendar cal;
    std::string error;  // "" : valid
  } cases[] = {
      {{.at = {"06:00"}}, ""},
      {{.at = {"06:00", "18:30:15"},
        .days = {0, 6},
        .monthDays = {1, 31, -1},
        .dates = {"2026-12-25", "02-29"}},
       ""},
      {{}, "a calendar schedule needs a time of day"},
      {{.days = {9}}, "a calendar schedule needs a time of day"},
      {{.at = {"06:00", "6"}, .days = {9}},
       "\"6\" is not a time of day; write it as 06:30 (24-hour)"},
      {{.at = {"06:00"}, .days = {1, 7}, .monthDays = {0}},
       "7 is not a day of the week: days are 0 (Sunday) to 6 (Saturday)"},
      {{.at = {"06:00"}, .days = {-1}},
       "-1 is not a day of the week: days are 0 (Sunday) to 6 (Saturday)"},
      {{.at = {"06:00"}, .monthDays = {-2}, .dates = {"x"}},
       "-2 is not a day of the month: days are 1 to 31, or -1 for the last day"},
      {{.at = {"06:00"}, .monthDays = {32}},
       "32 is not a day of the month: days are 1 to 31, or -1 for the last day"},
      {{.at = {"06:00"}, .monthDays = {0}},
       "0 is not a day of the month: days are 1 to 31, or -1 for the last day"},
      {{.at = {"06:00"}, .dates = {"12-25", "2026-02-30"}},
       "\"2026-02-30\" is not a date: there is no such day"},
  };
  for (const auto& c : cases) {
    auto st = Check(c.cal);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }
  EXPECT_TRUE(Set(Calendar{.at = {"bad"}}));
  EXPECT_FALSE(Set(Calendar{.days = {1}}));
}

TEST(CalendarNext, FindsTheFirstFiringAfterTheReference) {
  struct Case {
    const char* name;
    Calendar cal;
    const char* ref;
    const char* want;  // "" : no firing
  } cases[] = {
      {"every day without day filters",
       {.at = {"06:00"}},
       "2026-01-01T07:00:00Z",
       "2026-01-02T06:00:00Z"},
      {"times are sorted",
       {.at = {"18:00", "06:00"}},
       "2026-06-10T07:00:00Z",
       "2026-06-10T18:00:00Z"},
      {"a firing equal to the reference is not after it",
       {.at = {"18:00", "06:00"}},
       "2026-06-10T18:00:00Z",
       "2026-06-11T06:00:00Z"},
      {"fractions of the reference count",
       {.at = {"18:00"}},
       "2026-06-10T17:59:59.5Z",
       "2026-06-10T18:00:00Z"},
      {"seconds of the time of day",
       {.at = {"06:30:15"}},
       "2026-06-10T06:30:14Z",
       "2026-06-10T06:30:15Z"},
      {"times that do not parse are passed over",
       {.at = {"bad", "25:00", "07:00"}},
       "2026-06-10T08:00:00Z",
       "2026-06-11T07:00:00Z"},
      {"no valid time of day", {.at = {"bad", "24:00"}}, "2026-06-10T08:00:00Z", ""},
      {"no time of day at all", {.days = {1}}, "2026-06-10T08:00:00Z", ""},
      {"week day filter",
       {.at = {"06:00"}, .days = {1}},
       "2026-06-10T07:00:00Z",
       "2026-06-15T06:00:00Z"},
      {"last day of January",
       {.at = {"06:00"}, .monthDays = {-1}},
       "2026-01-15T00:00:00Z",
       "2026-01-31T06:00:00Z"},
      {"last day of February",
       {.at = {"06:00"}, .monthDays = {-1}},
       "2026-02-01T00:00:00Z",
       "2026-02-28T06:00:00Z"},
      {"last day of a leap February",
       {.at = {"06:00"}, .monthDays = {-1}},
       "2028-02-01T00:00:00Z",
       "2028-02-29T06:00:00Z"},
      {"last day of April",
       {.at = {"06:00"}, .monthDays = {-1}},
       "2026-04-01T00:00:00Z",
       "2026-04-30T06:00:00Z"},
      {"month day 31 skips short months",
       {.at = {"06:00"}, .monthDays = {31}},
       "2026-04-01T00:00:00Z",
       "2026-05-31T06:00:00Z"},
      {"week day and month day must both hold",
       {.at = {"06:00"}, .days = {1}, .monthDays = {1}},
       "2026-01-01T00:00:00Z",
       "2026-06-01T06:00:00Z"},
      {"... and again",
       {.at = {"06:00"}, .days = {1}, .monthDays = {1}},
       "2026-06-01T06:00:00Z",
       "2027-02-01T06:00:00Z"},
      {"dates with years in date order",
       {.at = {"08:00"}, .dates = {"2026-12-25", "2025-12-25"}},
       "2025-01-01T00:00:00Z",
       "2025-12-25T08:00:00Z"},
      {"then the later date",
       {.at = {"08:00"}, .dates = {"2026-12-25", "2025-12-25"}},
       "2025-12-25T08:00:00Z",
       "2026-12-25T08:00:00Z"},
      {"all dates past",
       {.at = {"08:00"}, .dates = {"2026-12-25", "2025-12-25"}},
       "2026-12-25T08:00:00Z",
       ""},
      {"given dates far ahead still fire",
       {.at = {"08:00"}, .dates = {"2099-01-01"}},
       "2026-01-01T00:00:00Z",
       "2099-01-01T08:00:00Z"},
      {"every-year date",
       {.at = {"08:00"}, .dates = {"12-25"}},
       "2030-12-26T00:00:00Z",
       "2031-12-25T08:00:00Z"},
      {"an every-year date among full ones",
       {.at = {"08:00"}, .dates = {"2026-12-25", "01-01"}},
       "2026-12-25T09:00:00Z",
       "2027-01-01T08:00:00Z"},
      {"dates that do not parse are passed over",
       {.at = {"08:00"}, .dates = {"x", "2027-01-01"}},
       "2026-12-25T09:00:00Z",
       "2027-01-01T08:00:00Z"},
      {"a rare day at the end of the scan",
       {.at = {"12:00"}, .days = {1}, .dates = {"02-29"}},
       "2036-02-21T00:00:00Z",
       "2044-02-29T12:00:00Z"},
      {"a rare day just past the scan",
       {.at = {"12:00"}, .days = {1}, .dates = {"02-29"}},
       "2036-02-20T00:00:00Z",
       ""},
      {"a fixed offset keeps its wall clock and zone",
       {.at = {"06:00"}},
       "2026-06-10T07:00:00+05:30",
       "2026-06-11T06:00:00+05:30"},
      {"the day of a fixed offset is its own",
       {.at = {"00:15"}, .days = {4}},
       "2026-06-10T23:30:00-03:00",
       "2026-06-11T00:15:00-03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(Next(c.cal, At(c.ref))), c.want);
  }
}

TEST(CalendarNext, UtcReferenceWithoutZoneCountsAsUtc) {
  Time ref = Time::FromUnix(1'781'078'400);  // 2026-06-10T08:00:00Z
  EXPECT_EQ(Show(Next(Calendar{.at = {"07:00"}}, ref)), "2026-06-11T07:00:00Z");
}

TEST(CalendarOn, AppliesEveryGivenFilter) {
  Calendar cal{.at = {"06:00"}, .days = {1, 3}, .monthDays = {-1, 10}};
  EXPECT_TRUE(On(cal, At("2026-06-10T12:00:00Z")));   // Wednesday the 10th
  EXPECT_FALSE(On(cal, At("2026-06-11T12:00:00Z")));  // Thursday
  EXPECT_FALSE(On(cal, At("2026-06-15T12:00:00Z")));  // Monday the 15th
  EXPECT_TRUE(On(cal, At("2026-08-31T12:00:00Z")));   // Monday, last of August
  // The day is taken in the time's own zone: late on the 9th UTC is the 10th at +05:30.
  EXPECT_TRUE(On(cal, At("2026-06-10T01:00:00+05:30")));
  EXPECT_TRUE(On(Calendar{}, At("2026-06-11T12:00:00Z")));
}

TEST(CalendarOnlyGivenDates, ListsFullDatesSortedOrNothing) {
  auto dates =
      OnlyGivenDates(Calendar{.at = {"08:00"}, .dates = {"2026-12-25", "x", "2025-01-02"}});
  ASSERT_TRUE(dates.has_value());
  EXPECT_EQ(*dates, (std::vector<Date>{{2025, 1, 2}, {2026, 12, 25}}));
  EXPECT_FALSE(OnlyGivenDates(Calendar{.dates = {"2026-12-25", "12-24"}}));
  EXPECT_FALSE(OnlyGivenDates(Calendar{.days = {1}, .dates = {"2026-12-25"}}));
  EXPECT_FALSE(OnlyGivenDates(Calendar{.monthDays = {1}, .dates = {"2026-12-25"}}));
  EXPECT_FALSE(OnlyGivenDates(Calendar{.at = {"08:00"}}));
}

// Runs the tests of the machine's local zone in Central European time (summer time from the last
// Sunday of March 02:00 to the last Sunday of October 03:00), restoring TZ afterwards.
class LocalZone : public ::testing::Test {
 protected:
  static Time Local(std::string_view rfc3339) { return At(rfc3339).Local(); }

 private:
  testing::ScopedTz zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(LocalZone, NextAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    Calendar cal;
    const char* ref;
    const char* want;
  } cases[] = {
      {"a time in the spring gap fires when the gap ends",
       {.at = {"02:30"}},
       "2026-03-28T12:00:00+01:00",
       "2026-03-29T03:00:00+02:00"},
      {"and on the next day as written",
       {.at = {"02:30"}},
       "2026-03-29T03:00:00+02:00",
       "2026-03-30T02:30:00+02:00"},
      {"a gap time and the gap's end fire once",
       {.at = {"02:30", "03:00"}},
       "2026-03-29T03:00:00+02:00",
       "2026-03-30T02:30:00+02:00"},
      {"the day of the change is 23 hours long",
       {.at = {"12:00"}},
       "2026-03-28T12:00:00+01:00",
       "2026-03-29T12:00:00+02:00"},
      {"a repeated time fires at its first occurrence",
       {.at = {"02:30"}},
       "2026-10-24T12:00:00+02:00",
       "2026-10-25T02:30:00+02:00"},
      {"and not again at its second",
       {.at = {"02:30"}},
       "2026-10-25T02:30:00+02:00",
       "2026-10-26T02:30:00+01:00"},
      {"times after the repeated hour",
       {.at = {"02:30", "03:00"}},
       "2026-10-25T02:30:00+02:00",
       "2026-10-25T03:00:00+01:00"},
      {"the day of the change is 25 hours long",
       {.at = {"12:00"}},
       "2026-10-24T12:00:00+02:00",
       "2026-10-25T12:00:00+01:00"},
      {"week days are local days",
       {.at = {"00:15"}, .days = {4}},
       "2026-06-10T23:30:00+02:00",
       "2026-06-11T00:15:00+02:00"},
      {"given dates are local dates",
       {.at = {"00:30"}, .dates = {"2026-12-25"}},
       "2026-12-24T23:15:00Z",
       "2026-12-25T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time got = Next(c.cal, Local(c.ref));
    EXPECT_EQ(Show(got), c.want);
    EXPECT_EQ(got.GetZone(), Time::Zone::kLocal);
  }
}

// Await run on its own task; a test that fails while it still waits stops it on the way out.
class AwaitTask {
 public:
  AwaitTask(Calendar cal, base::Clock& clock, Time ref) : cal_(std::move(cal)) {
    result_ = std::async(std::launch::async,
                         [this, &clock, ref] { return Await(cal_, stop_.Get(), clock, ref); });
  }
  ~AwaitTask() { stop_.Cancel(); }

  bool Done() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The result, or a failure when Await has not returned within 10 s of real time.
  std::optional<Time> Result() {
    if (result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Await did not return";
      stop_.Cancel();
    }
    return result_.get();
  }
  void Stop() { stop_.Cancel(); }

 private:
  Calendar cal_;
  base::CancelSource stop_;
  std::future<std::optional<Time>> result_;
};

TEST_F(LocalZone, AwaitFiresAtMostAMinuteLate) {
  base::FakeClock clock(Local("2026-01-01T06:00:30+01:00"));
  AwaitTask task(Calendar{.at = {"06:00"}}, clock, Local("2026-01-01T05:59:00+01:00"));
  auto got = task.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "2026-01-01T06:00:00+01:00");
  EXPECT_EQ(clock.Now(), Local("2026-01-01T06:00:30+01:00"));  // returned without waiting
}

TEST_F(LocalZone, AwaitRecomputesAFiringMissedByMoreThanAMinute) {
  base::FakeClock clock(Local("2026-01-01T06:01:30+01:00"));
  AwaitTask task(Calendar{.at = {"06:00"}}, clock, Local("2026-01-01T05:59:00+01:00"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(task.Done());
  clock.Set(Local("2026-01-02T06:00:00+01:00"));
  auto got = task.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "2026-01-02T06:00:00+01:00");
}

TEST_F(LocalZone, AwaitEndsAtOnceOnStop) {
  base::FakeClock clock(Local("2026-01-01T05:00:00+01:00"));
  AwaitTask task(Calendar{.at = {"06:00"}}, clock, clock.Now());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  task.Stop();
  EXPECT_FALSE(task.Result().has_value());
  EXPECT_EQ(clock.Now(), Local("2026-01-01T05:00:00+01:00"));
}

// A clock that moves on by a few seconds each time a caller goes to sleep on it, as a real clock
// does while the caller's task waits to run again.
class LaggingClock final : public base::Clock {
 public:
  explicit LaggingClock(base::FakeClock& inner) : inner_(inner) {}
  Time Now() const override { return inner_.Now(); }
  base::Instant Steady() const override { return inner_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* signal) override {
    inner_.Advance(std::chrono::seconds(5));
    return inner_.Sleep(ctx, d, signal);
  }
  base::Wake SleepUntil(const base::Context& ctx, Time t, base::Signal* signal) override {
    inner_.Advance(std::chrono::seconds(5));
    return inner_.SleepUntil(ctx, t, signal);
  }

 private:
  base::FakeClock& inner_;
};

TEST_F(LocalZone, AwaitFiresWhenTheClockMovesOnBeforeItSleeps) {
  base::FakeClock fake(Local("2026-01-01T05:59:55+01:00"));
  LaggingClock clock(fake);
  AwaitTask task(Calendar{.at = {"06:00"}}, clock, fake.Now());
  auto got = task.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Show(*got), "2026-01-01T06:00:00+01:00");
}

TEST_F(LocalZone, AwaitGivesNothingAtOnceWhenTheCalendarNeverFires) {
  base::FakeClock clock(Local("2027-01-01T05:00:00+01:00"));
  for (const Calendar& cal : {Calendar{.at = {"bad"}}, Calendar{.days = {1}},
                              Calendar{.at = {"06:00"}, .dates = {"2026-12-25"}}}) {
    AwaitTask task(cal, clock, clock.Now());
    EXPECT_FALSE(task.Result().has_value());
  }
}

}  // namespace
}  // namespace tarveloquin::project
