#include "base/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base/text.hpp"

namespace tarveloquin::base {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// The remainder that goes with FloorDiv, in [0, b) for b > 0; unlike a - FloorDiv(a, b) * b it
// cannot overflow near the ends of the range.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

std::int64_t DaysFromCivil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  std::int64_t era = FloorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  std::int64_t era = FloorDiv(days, 146097);
  std::int64_t doe = days - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

int LocalOffsetAt(std::int64_t unixSec) {
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec, Zone zone) {
  Time t;
  sec += FloorDiv(nsec, kNanosPerSec);
  nsec = FloorMod(nsec, kNanosPerSec);
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.zone_ = zone;
  return t;
}

Time Time::FromUnixMilli(std::int64_t ms, Zone zone) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000, zone);
}

Time Time::FromUnixNano(std::int64_t ns, Zone zone) { return FromUnix(0, ns, zone); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp, Zone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns, zone);
}

std::int64_t Time::UnixMilli() const {
  // Seconds read from outside can lie far beyond any clock; saturate instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sec_ > kMax / 1000 - 1) return kMax;
  if (sec_ < kMin / 1000 + 1) return kMin;
  return sec_ * 1000 + nsec_ / 1'000'000;
}

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (sec_ > kMax / kNanosPerSec - 1) return kMax;
  if (sec_ < std::numeric_limits<std::int64_t>::min() / kNanosPerSec + 1) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return sec_ * kNanosPerSec + nsec_;
}

int Time::OffsetSeconds() const {
  switch (zone_) {
    case Zone::kUtc:
      return 0;
    case Zone::kFixed:
      return fixedOffset_;
    case Zone::kLocal:
      return IsZero() ? 0 : LocalOffsetAt(sec_);
  }
  return 0;
}

Time Time::Add(Duration d) const {
  std::int64_t ns = d.count();
  Time t = *this;
  std::int64_t totalNs = nsec_ + ns % kNanosPerSec;
  t.sec_ = sec_ + ns / kNanosPerSec + FloorDiv(totalNs, kNanosPerSec);
  t.nsec_ = static_cast<std::int32_t>(totalNs - FloorDiv(totalNs, kNanosPerSec) * kNanosPerSec);
  return t;
}

Duration Time::Sub(Time o) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ds = sec_ - o.sec_;
  if (ds > kMax / kNanosPerSec - 1) return Duration(kMax);
  if (ds < -(kMax / kNanosPerSec - 1)) return Duration(-kMax - 1);
  return Duration(ds * kNanosPerSec + (nsec_ - o.nsec_));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Work relative to the zero time so results do not depend on the Unix epoch.
  __int128 sinceZero = static_cast<__int128>(sec_ - kZeroSec) * kNanosPerSec + nsec_;
  sinceZero -= sinceZero % d.count();
  Time t = *this;
  t.sec_ = static_cast<std::int64_t>(sinceZero / kNanosPerSec) + kZeroSec;
  t.nsec_ = static_cast<std::int32_t>(sinceZero % kNanosPerSec);
  return t;
}

Time::Civil Time::Fields() const {
  std::int64_t local = sec_ + OffsetSeconds();
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

namespace {

enum class Fraction { kNone, kTrimmed, kMillis };

std::string Format(Time t, Fraction frac) {
  Time::Civil c = t.Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (frac == Fraction::kMillis) {
    out += fmt::format(".{:03d}", t.Nanosecond() / 1'000'000);
  } else if (frac == Fraction::kTrimmed && t.Nanosecond() != 0) {
    std::string digits = fmt::format("{:09d}", t.Nanosecond());
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  int off = t.OffsetSeconds();
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace

std::string FormatRfc3339Nano(Time t) { return Format(t, Fraction::kTrimmed); }
std::string FormatRfc3339(Time t) { return Format(t, Fraction::kNone); }
std::string FormatRfc3339MilliUtc(Time t) { return Format(t.Utc(), Fraction::kMillis); }
std::string FormatLogTime(Time t) { return Format(t.Local(), Fraction::kMillis); }

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Failf("{} is not an RFC 3339 time", Quote(s)); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, month) || s[7] != '-' ||
      !num(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, hour) ||
      s[13] != ':' || !num(14, 2, minute) || s[16] != ':' || !num(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > mdays[month - 1] + (month == 2 && leap ? 1 : 0)) return bad();
  std::size_t pos = 19;
  std::int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  Time::Zone zone = Time::Zone::kUtc;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    zone = offset == 0 ? Time::Zone::kUtc : Time::Zone::kFixed;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t unix =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  Time t = Time::FromUnix(unix, nsec, zone);
  t.fixedOffset_ = offset;
  return t;
}

}  // namespace tarveloquin::base
