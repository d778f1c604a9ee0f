#include "project/calendar.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::project {
namespace {

using base::Time;

// How far Next looks ahead: 2931 days, about eight years, so that a calendar matching some rare
// day (02-29 on a given weekday) still fires while one that never matches costs a bounded scan.
constexpr int kScanDays = 2931;
// A firing at most this late still counts as due.
constexpr base::Duration kMissedAfter = std::chrono::seconds(60);
// Longest single wait, so a clock that jumps is noticed soon.
constexpr base::Duration kAwaitSlice = std::chrono::seconds(15);

constexpr std::int64_t kSecondsPerDay = 86400;

// Splits at `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// A whole decimal number of digits only; nothing for an empty part, a sign or other characters,
// or a number too large for an int.
std::optional<int> Digits(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 1'000'000'000) return std::nullopt;
  }
  return static_cast<int>(v);
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

int WeekdayOfDays(std::int64_t days) {
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// The calendar with its texts parsed once; entries that do not parse are left out.
struct Parsed {
  std::vector<int> times;  // seconds since midnight, earliest first
  std::vector<Date> dates;
  const Calendar* cal;

  explicit Parsed(const Calendar& c) : cal(&c) {
    for (const auto& at : c.at) {
      if (auto clock = ParseClock(at)) times.push_back(clock->SecondsOfDay());
    }
    std::sort(times.begin(), times.end());
    for (const auto& text : c.dates) {
      if (auto date = ParseDate(text)) dates.push_back(*date);
    }
  }

  bool On(int year, int month, int day, int weekday) const {
    if (!cal->days.empty() &&
        std::find(cal->days.begin(), cal->days.end(), weekday) == cal->days.end()) {
      return false;
    }
    if (!cal->monthDays.empty()) {
      bool last = day == DaysInMonth(year, month);
      bool hit = std::any_of(cal->monthDays.begin(), cal->monthDays.end(),
                             [&](std::int64_t md) { return md == day || (md == -1 && last); });
      if (!hit) return false;
    }
    if (!cal->dates.empty()) {
      bool hit = std::any_of(dates.begin(), dates.end(), [&](const Date& d) {
        return d.month == month && d.day == day && (d.year == 0 || d.year == year);
      });
      if (!hit) return false;
    }
    return true;
  }
};

// The Unix second of a wall-clock second (seconds since 1970-01-01T00:00 on the wall) in the
// machine's local zone. A wall time that occurs twice gives its first occurrence; one that falls
// in a gap gives the first instant after the gap.
std::int64_t LocalWallToUnix(std::int64_t wall) {
  // Offsets before and after any change near this wall time (zones change at most once a day).
  const int before = base::LocalOffsetAt(wall - kSecondsPerDay);
  const int after = base::LocalOffsetAt(wall + kSecondsPerDay);
  const std::int64_t byBefore = wall - before;
  const std::int64_t byAfter = wall - after;
  const bool beforeOk = base::LocalOffsetAt(byBefore) == before;
  const bool afterOk = base::LocalOffsetAt(byAfter) == after;
  if (beforeOk && afterOk) return std::min(byBefore, byAfter);
  if (beforeOk) return byBefore;
  if (afterOk) return byAfter;
  if (after <= before) return byBefore;  // not a gap of a single change; keep the old offset
  // In a gap: the change lies in (byAfter, byBefore]; find its first second.
  std::int64_t lo = byAfter;   // still the old offset
  std::int64_t hi = byBefore;  // already the new offset
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    if (base::LocalOffsetAt(mid) == before) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The instant `unix` written in ref's zone. A fixed offset can only be carried over by moving
// ref itself, in steps small enough not to overflow a duration.
Time InZoneOf(Time ref, std::int64_t unix) {
  if (ref.GetZone() != Time::Zone::kFixed) return Time::FromUnix(unix, 0, ref.GetZone());
  constexpr std::int64_t kStep = 1'000'000'000;  // seconds, about 31 years
  Time t = ref.Add(-std::chrono::nanoseconds(ref.Nanosecond()));
  std::int64_t left = unix - t.Unix();
  while (left != 0) {
    std::int64_t step = std::clamp(left, -kStep, kStep);
    t = t.Add(std::chrono::seconds(step));
    left -= step;
  }
  return t;
}

// The given wall-clock second in ref's zone.
Time WallInZoneOf(Time ref, std::int64_t wall) {
  std::int64_t unix =
      ref.GetZone() == Time::Zone::kLocal ? LocalWallToUnix(wall) : wall - ref.OffsetSeconds();
  return InZoneOf(ref, unix);
}

}  // namespace

base::Result<Date> ParseDate(std::string_view text) {
  auto malformed = [&] {
    return base::Failf("{} is not a date; write it as 2026-12-25, or 12-25 for every year",
                       base::Quote(text));
  };
  std::vector<std::string_view> parts = Split(base::TrimSpace(text), '-');
  if (parts.size() != 2 && parts.size() != 3) return malformed();
  std::vector<int> numbers;
  for (auto part : parts) {
    auto n = Digits(part);
    if (!n) return malformed();
    numbers.push_back(*n);
  }
  Date d;
  if (numbers.size() == 3) {
    d.year = numbers[0];
    if (d.year < 1970 || d.year > 9999) return malformed();
  }
  d.month = numbers[numbers.size() - 2];
  d.day = numbers[numbers.size() - 1];
  // Every-year dates take the month lengths of a leap year, so 02-29 is one of them.
  int yearForLength = d.year == 0 ? 2024 : d.year;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(yearForLength, d.month)) {
    return base::Failf("{} is not a date: there is no such day", base::Quote(text));
  }
  return d;
}

base::Result<TimeOfDay> ParseClock(std::string_view text) {
  std::vector<std::string_view> parts = Split(base::TrimSpace(text), ':');
  std::vector<int> numbers;
  if (parts.size() == 2 || parts.size() == 3) {
    for (auto part : parts) {
      auto n = part.size() <= 2 ? Digits(part) : std::nullopt;
      if (!n) break;
      numbers.push_back(*n);
    }
  }
  if (numbers.size() != parts.size() || numbers.empty()) {
    return base::Failf("{} is not a time of day; write it as 06:30 (24-hour)", base::Quote(text));
  }
  TimeOfDay c{numbers[0], numbers[1], numbers.size() == 3 ? numbers[2] : 0};
  if (c.hours > 23 || c.minutes > 59 || c.seconds > 59) {
    return base::Failf("{} is not a time of day: hours go to 23, minutes and seconds to 59",
                       base::Quote(text));
  }
  return c;
}

base::Status Check(const Calendar& cal) {
  if (cal.at.empty()) return base::Fail("a calendar schedule needs a time of day");
  for (const auto& at : cal.at) {
    if (auto c = ParseClock(at); !c) return base::Fail(c.error());
  }
  for (std::int64_t d : cal.days) {
    if (d < 0 || d > 6) {
      return base::Failf("{} is not a day of the week: days are 0 (Sunday) to 6 (Saturday)", d);
    }
  }
  for (std::int64_t md : cal.monthDays) {
    if (md != -1 && (md < 1 || md > 31)) {
      return base::Failf("{} is not a day of the month: days are 1 to 31, or {} for the last day",
                         md, -1);
    }
  }
  for (const auto& date : cal.dates) {
    if (auto d = ParseDate(date); !d) return base::Fail(d.error());
  }
  return {};
}

bool Set(const Calendar& cal) { return !cal.at.empty(); }

bool On(const Calendar& cal, base::Time day) {
  Time::Civil c = day.Fields();
  return Parsed(cal).On(c.year, c.month, c.day, c.weekday);
}

std::optional<std::vector<Date>> OnlyGivenDates(const Calendar& cal) {
  if (cal.dates.empty() || !cal.days.empty() || !cal.monthDays.empty()) return std::nullopt;
  std::vector<Date> dates;
  for (const auto& text : cal.dates) {
    auto d = ParseDate(text);
    if (!d) continue;
    if (d->year == 0) return std::nullopt;
    dates.push_back(*d);
  }
  std::sort(dates.begin(), dates.end());
  return dates;
}

base::Time Next(const Calendar& cal, base::Time ref) {
  Parsed p(cal);
  if (p.times.empty()) return Time();

  // The first of the day's times that falls after ref, if any.
  auto firstAfter = [&](std::int64_t days) -> std::optional<Time> {
    for (int secs : p.times) {
      Time t = WallInZoneOf(ref, days * kSecondsPerDay + secs);
      if (t.After(ref)) return t;
    }
    return std::nullopt;
  };

  if (auto dates = OnlyGivenDates(cal)) {
    for (const Date& d : *dates) {
      if (auto t = firstAfter(base::DaysFromCivil(d.year, d.month, d.day))) return *t;
    }
    return Time();
  }

  Time::Civil start = ref.Fields();
  std::int64_t firstDay = base::DaysFromCivil(start.year, start.month, start.day);
  for (int k = 0; k < kScanDays; k++) {
    std::int64_t days = firstDay + k;
    int year, month, day;
    base::CivilFromDays(days, year, month, day);
    if (!p.On(year, month, day, WeekdayOfDays(days))) continue;
    if (auto t = firstAfter(days)) return *t;
  }
  return Time();
}

std::optional<base::Time> Await(const Calendar& cal, const base::Context& stop, base::Clock& clock,
                                base::Time ref) {
  Time next = Next(cal, ref);
  while (!next.IsZero()) {
    const Time now = clock.Now();
    base::Duration left = next.Sub(now);
    if (left < -kMissedAfter) {
      // Missed by too much to still count: the machine slept or the clock jumped.
      next = Next(cal, now);
      continue;
    }
    if (left <= base::Duration::zero()) return next;
    // The wait ends at a point of the clock, not after a span: the clock may move on between
    // reading it and going to sleep, and a span would then end past the firing time.
    const Time until = left > kAwaitSlice ? now.Add(kAwaitSlice) : next;
    if (clock.SleepUntil(stop, until) == base::Wake::kStopped) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarveloquin::project
