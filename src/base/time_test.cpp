#include "base/time.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/durations.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::base {
namespace {

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(zero.Local()), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_TRUE(zero.Before(Time::FromUnix(0)));
}

TEST(Time, WrittenForms) {
  testing::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Time t = Time::FromUnix(1'767'323'045, 120'000'000);  // 2026-01-02T03:04:05.12Z
  EXPECT_EQ(FormatRfc3339Nano(t), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRfc3339(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRfc3339MilliUtc(t), "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(FormatRfc3339MilliUtc(Time::FromUnix(1'767'323'045)), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(FormatLogTime(t), "2026-01-02T04:04:05.120+01:00");
  EXPECT_EQ(FormatRfc3339Nano(t.Local()), "2026-01-02T04:04:05.12+01:00");
  // Summer time.
  EXPECT_EQ(FormatLogTime(Time::FromUnix(1'782'961'445)), "2026-07-02T05:04:05.000+02:00");
  // Before 1970 and at the far end.
  EXPECT_EQ(FormatRfc3339(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRfc3339Nano(Time::FromUnix(253402300799, 999999999)),
            "9999-12-31T23:59:59.999999999Z");
}

TEST(Time, ParseRoundTrip) {
  struct Case {
    const char* in;
    std::int64_t unixMs;
    const char* out;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1'767'323'045'000, "2026-01-02T03:04:05Z"},
      {"2026-01-02T04:04:05.5+01:00", 1'767'323'045'500, "2026-01-02T04:04:05.5+01:00"},
      {"2026-01-02T03:04:05.123456789-00:30", 1'767'324'845'123,
       "2026-01-02T03:04:05.123456789-00:30"},
      {"2024-02-29T00:00:00+00:00", 1'709'164'800'000, "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->UnixMilli(), c.unixMs) << c.in;
    EXPECT_EQ(FormatRfc3339Nano(*t), c.out);
  }
  for (const char* bad :
       {"2026-02-30T00:00:00Z", "2026-01-02 03:04:05", "2026-01-02T03:04:05",
        "2026-01-02T03:04:05.Z", "2026-01-02T24:00:00Z", "x", "2023-02-29T00:00:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnixMilli(-1500);
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
  EXPECT_EQ(t.UnixMilli(), -1500);
  Time u = t.Add(std::chrono::milliseconds(2600));
  EXPECT_EQ(u.UnixMilli(), 1100);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(2600));
  EXPECT_EQ(t.Sub(u), std::chrono::milliseconds(-2600));
  EXPECT_EQ(Time::FromUnixMilli(1234).Truncate(std::chrono::seconds(1)).UnixMilli(), 1000);
  Time::Civil c = Time::FromUnix(0).Fields();
  EXPECT_EQ(c.weekday, 4);  // Thursday
  EXPECT_EQ(c.yearday, 1);
}

TEST(Time, UnixMilliSaturatesFarFromNow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t sec;
    std::int64_t wantMs;
  };
  for (Row r : {Row{kMax, kMax}, Row{kMax / 1000 + 1, kMax}, Row{kMin, kMin},
                Row{kMin / 1000 - 1, kMin}, Row{kMax / 1000 - 1, (kMax / 1000 - 1) * 1000},
                Row{kMin / 1000 + 1, (kMin / 1000 + 1) * 1000}}) {
    EXPECT_EQ(Time::FromUnix(r.sec).UnixMilli(), r.wantMs) << r.sec;
  }
  EXPECT_EQ(Time::FromUnixMilli(kMin).UnixMilli(), kMin);
  EXPECT_EQ(Time::FromUnixMilli(kMax).UnixMilli(), kMax);
  Time first = Time::FromUnixNano(kMin);
  EXPECT_EQ(first.UnixNano(), kMin);
  EXPECT_EQ(first.Nanosecond(), 145'224'192);
}

TEST(Time, SaturatingDurations) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(SaturatingDuration(milliseconds(1500)), Duration(1'500'000'000));
  EXPECT_EQ(SaturatingDuration(milliseconds(10'000'000'000'000)), Duration::max());
  EXPECT_EQ(SaturatingDuration(milliseconds(-10'000'000'000'000)), Duration::min());
  EXPECT_EQ(SaturatingDuration(milliseconds::max()), Duration::max());
  EXPECT_EQ(SaturatingDuration(hours(2'562'046)), hours(2'562'046));
  EXPECT_EQ(SaturatingDuration(hours(2'562'048)), Duration::max());
  EXPECT_EQ(SaturatingMul(seconds(3), 10), seconds(30));
  EXPECT_EQ(SaturatingMul(SaturatingDuration(milliseconds(1'000'000'000'000)), 10),
            Duration::max());
  EXPECT_EQ(SaturatingMul(seconds(-3), 4'000'000'000), Duration::min());
  EXPECT_EQ(SaturatingMul(seconds(-3), -4'000'000'000), Duration::max());
}

}  // namespace
}  // namespace tarveloquin::base
