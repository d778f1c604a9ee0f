// The calendar fields of a route trigger or a logic-node schedule, gathered into one value that
// the calendar functions work on. It is never written to documents itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarveloquin::project {

struct Calendar {
  std::vector<std::string> at;          // times of day, "06:30" or "06:30:15"
  std::vector<std::int64_t> days;       // days of the week, 0 = Sunday to 6 = Saturday
  std::vector<std::int64_t> monthDays;  // 1 to 31, or -1 for the last day of the month
  std::vector<std::string> dates;       // "2026-12-25", or "12-25" for every year

  bool operator==(const Calendar&) const = default;
};

}  // namespace tarveloquin::project
