// The live view: follows the runtime's event stream in the terminal (a line per change of the
// status summary, per changed tag value and per log entry) and connects again every 2 s while the
// runtime is away, until it is stopped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::cmd::console {

class Client;

// One item of a values frame.
struct ValueFrame {
  std::string tagId;
  std::string name;   // the tag's display name; may be empty
  std::string value;  // the value in its natural form
  std::string quality;
  std::string error;
  double responseMs = 0;

  const std::string& Label() const { return name.empty() ? tagId : name; }
};

// A JSON value in its natural form: numbers in the shortest form that reads back (exponent form
// below 1e-4 and from 1e+06), true/false, text unquoted, null as <nil>, lists in brackets, and
// objects as map[key:value ...] in key order.
std::string NaturalValue(const base::Json& value);

// The line of a value item at `now`.
std::string ValueLine(const ValueFrame& item, base::Time now);

// Where the view's lines go, and its clock (replaced in tests).
struct ViewEnv {
  base::Clock* clock = &base::SystemClock();
  std::function<void(std::string_view)> print;  // one line with its line feed; none: stdout
};

// The lines of one connection: takes each data line with its event and prints what it shows.
// Status lines that differ from the last one only in the time are left out.
class LiveLines {
 public:
  explicit LiveLines(const ViewEnv& env) : env_(env) {}
  bool operator()(std::string_view event, std::string_view data);

 private:
  const ViewEnv& env_;
  std::string lastStatus_;  // the last status line printed, without its time
  bool printedStatus_ = false;
  // Each tag's last line printed, without its time, by tag identifier (or label): the runtime
  // sends every value again now and then, and only a change is printed.
  std::map<std::string, std::string> lastValues_;
};

// Reads one connection of the stream at `url`, printing its lines: success when the body ended,
// otherwise why it did not start or broke off.
base::Status Stream(const base::Context& ctx, const Client& client, const std::string& url,
                    const ViewEnv& env = {});

// The live view until `until` is done (never, for the default context). A failed sign-in fails
// the command.
void Watch(const Client& client, const base::Context& until, const ViewEnv& env = {});

}  // namespace tarveloquin::cmd::console
