// Wall-clock instants with a zero value ("0001-01-01T00:00:00Z") and the written forms the system
// uses. Durations are std::chrono::nanoseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::base {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Time {
 public:
  // How the instant is written: in UTC ("Z"), in the machine's local zone, or at a fixed offset
  // (a parsed time keeps the offset it was written with).
  enum class Zone : std::uint8_t { kUtc, kLocal, kFixed };

  constexpr Time() = default;  // the zero time

  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0, Zone zone = Zone::kUtc);
  static Time FromUnixMilli(std::int64_t ms, Zone zone = Zone::kUtc);
  static Time FromUnixNano(std::int64_t ns, Zone zone = Zone::kUtc);
  static Time FromSystem(std::chrono::system_clock::time_point tp, Zone zone = Zone::kLocal);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;  // saturates beyond about 292 million years
  std::int64_t UnixNano() const;   // saturates outside 1678..2262
  std::int32_t Nanosecond() const { return nsec_; }
  Zone GetZone() const { return zone_; }
  // Offset from UTC in seconds, as this time is written.
  int OffsetSeconds() const;

  Time Utc() const { return WithZone(Zone::kUtc); }
  Time Local() const { return WithZone(Zone::kLocal); }
  Time Add(Duration d) const;
  Duration Sub(Time other) const;   // saturating
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero time

  bool Before(Time o) const { return Compare(o) < 0; }
  bool After(Time o) const { return Compare(o) > 0; }
  bool Equal(Time o) const { return Compare(o) == 0; }  // same instant, zone ignored
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.Compare(b) <=> 0;
  }

  // Broken-down fields in this time's zone.
  struct Civil {
    int year, month, day, hour, minute, second;
    int weekday;  // 0 = Sunday
    int yearday;  // 1..366
  };
  Civil Fields() const;

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  Time WithZone(Zone z) const {
    Time t = *this;
    t.zone_ = z;
    return t;
  }
  int Compare(Time o) const {
    if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
    if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
    return 0;
  }

  std::int64_t sec_ = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;        // 0..999'999'999
  Zone zone_ = Zone::kUtc;
  std::int32_t fixedOffset_ = 0;  // seconds, for kFixed

  friend Result<Time> ParseRfc3339(std::string_view text);
};

// RFC 3339 with as many fraction digits as needed: "2026-01-02T03:04:05.5+01:00", "...Z" at
// offset 0. The zero time prints "0001-01-01T00:00:00Z".
std::string FormatRfc3339Nano(Time t);
// RFC 3339 to the second in the time's zone: "2026-01-02T03:04:05Z".
std::string FormatRfc3339(Time t);
// Milliseconds always written, in UTC: "2026-01-02T03:04:05.000Z".
std::string FormatRfc3339MilliUtc(Time t);
// The log form: local time, milliseconds, numeric offset: "2026-01-02T03:04:05.123+01:00".
std::string FormatLogTime(Time t);
// Accepts RFC 3339 with or without a fraction, "Z" or a numeric offset.
Result<Time> ParseRfc3339(std::string_view text);

// Local offset from UTC, in seconds, at a Unix second (follows TZ).
int LocalOffsetAt(std::int64_t unixSec);
// Days from 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(std::int64_t days, int& year, int& month, int& day);

}  // namespace tarveloquin::base
