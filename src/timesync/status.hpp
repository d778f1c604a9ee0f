// What the clock check reports: its state after the last check, served inside the engine's
// status, and the wording of an offset in its messages.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace tarveloquin::timesync {

struct Status {
  std::string state;      // "waiting", "unreachable", "in-step", "set", "drift", or "off"
  std::string server;     // the server of the last answer
  double offsetMs = 0;    // the last offset: whole microseconds (truncated) / 1000
  base::Time checkedAt;   // when the last check ended; zero when never
  base::Time setAt;       // when the clock was last set; zero when never
  std::int64_t sets = 0;  // clock settings since this check started
  bool setClock = false;  // whether the clock may be set
  std::string message;    // a sentence on the last check

  bool operator==(const Status&) const = default;
};

// {"state", "server"?, "offsetMs", "checkedAt"?, "setAt"?, "sets", "setClock", "message"?}: the
// marked keys are left out when empty or never set.
base::Json ToJson(const Status& s);

// The offset in milliseconds as the status shows it.
double OffsetMillis(base::Duration offset);

// "250 ms behind", "2.5 s ahead of", "3 min 5 s behind", "2 h 30 min behind", "3 days ahead of":
// ahead of when the offset is negative (the machine's clock is ahead of the server).
std::string Describe(base::Duration offset);

}  // namespace tarveloquin::timesync
