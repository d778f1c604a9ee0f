// Calendars: firing at times of day, on chosen week days, month days or dates. Design validation
// checks the texts a user writes; route triggers and the sequence and script schedules wait for
// the next firing.
//
// Times of day are wall-clock times in the zone of the reference time a caller passes (UTC, the
// machine's local zone, or a fixed offset); every time this file gives back keeps that zone.
// Across a daylight-saving change a time of day that does not exist on a day fires at the first
// instant after the gap, and a time of day that occurs twice fires at its first occurrence.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "project/calendar_fields.hpp"

namespace tarveloquin::project {

// A date as a user writes it: year 0 stands for every year.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;

  bool operator==(const Date&) const = default;
  auto operator<=>(const Date&) const = default;
};

// A time of day.
struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;

  int SecondsOfDay() const { return hours * 3600 + minutes * 60 + seconds; }
  bool operator==(const TimeOfDay&) const = default;
};

// "2026-12-25" (years 1970 to 9999) or "12-25" for every year; blanks around the text are
// ignored. An every-year 02-29 is valid.
base::Result<Date> ParseDate(std::string_view text);

// "06:30", "6:30" or "06:30:15" (24-hour); blanks around the text are ignored.
base::Result<TimeOfDay> ParseClock(std::string_view text);

// Nothing, or the first fault of the calendar: no time of day, a time of day or date that does
// not parse, a week day or month day out of range.
base::Status Check(const Calendar& cal);

// True when the calendar has at least one time of day.
bool Set(const Calendar& cal);

// Whether the day of `day` (taken in its own zone) passes every day filter the calendar gives.
// Dates that do not parse are passed over.
bool On(const Calendar& cal, base::Time day);

// The dates, earliest first, when the calendar is fixed to dates with years: it has dates and
// neither week days nor month days, and no parsed date is an every-year one. Dates that do not
// parse are passed over. Nothing otherwise.
std::optional<std::vector<Date>> OnlyGivenDates(const Calendar& cal);

// The first firing strictly after `ref`, in ref's zone, or the zero time when the calendar never
// fires (no valid time of day, all given dates past, or no matching day in about eight years).
base::Time Next(const Calendar& cal, base::Time ref);

// Waits on `clock` for the first firing after `ref` and gives it once it is due. A firing missed
// by up to 60 s still counts as due; one missed by more (the machine slept, the clock jumped) is
// replaced by the first firing after the present time. Gives nothing when `stop` ends the wait or
// the calendar never fires. The wait wakes every 15 s to notice clock changes.
std::optional<base::Time> Await(const Calendar& cal, const base::Context& stop, base::Clock& clock,
                                base::Time ref);

}  // namespace tarveloquin::project
