// Routes: which tags go to one destination and how they are shaped and timed on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/calendar_fields.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

struct Selector {
  bool all = false;
  List<std::string> deviceIds;  // tags of these devices
  List<std::string> groups;     // tags whose group label is one of these (by name)
  List<std::string> tagIds;

  bool operator==(const Selector&) const = default;
};

struct Deadband {
  std::string type;  // "none", "absolute", "percent"
  double value = 0;

  bool operator==(const Deadband&) const = default;
};

// One rule of a condition step; `op` always written, the rest if set.
struct Condition {
  std::string op;
  std::string value;
  std::string value2;  // upper bound of "between"
  std::string label;

  bool operator==(const Condition&) const = default;
};

// One processing step of a route; only `type` is always written.
struct Step {
  std::string type;  // "condition", "expression", "cast", "batch", "debounce", "throttle",
                     // "template", "catch"
  std::string property;
  std::vector<Condition> conditions;
  bool matchAll = false;
  std::int64_t port = 0;
  std::string expression;
  std::string to;
  std::int64_t quietMs = 0;
  std::int64_t queue = 0;
  std::int64_t maxCount = 0;
  std::int64_t maxMs = 0;
  std::string templateText;  // key "template"
  std::string scope;

  bool operator==(const Step&) const = default;
};

struct Join {
  std::string strategy;  // "merge", "zip", "latest"

  bool operator==(const Join&) const = default;
};

// A time trigger of a route: an interval, or a calendar when any calendar field is set.
struct Trigger {
  std::int64_t intervalMs = 0;  // always written
  std::string payload;
  std::vector<std::string> at;
  std::vector<std::int64_t> days;
  std::vector<std::int64_t> monthDays;
  std::vector<std::string> dates;

  // True when any calendar field holds an entry.
  bool ByCalendar() const {
    return !at.empty() || !days.empty() || !monthDays.empty() || !dates.empty();
  }
  project::Calendar Calendar() const { return project::Calendar{at, days, monthDays, dates}; }

  bool operator==(const Trigger&) const = default;
};

struct Route {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string destinationId;
  Selector selector;
  std::string publishMode;  // "on-change", "periodic", "on-change-heartbeat"
  std::int64_t periodMs = 0;
  std::int64_t heartbeatMs = 0;
  Deadband deadband;
  std::string payloadMode;  // "individual" or "grouped"
  std::string topic;
  bool reportBadQuality = false;
  std::vector<Step> steps;  // written if set
  std::optional<Join> join;
  std::optional<Trigger> trigger;

  bool operator==(const Route&) const = default;
};

base::Json ToJson(const Selector& v);
base::Json ToJson(const Deadband& v);
base::Json ToJson(const Condition& v);
base::Json ToJson(const Step& v);
base::Json ToJson(const Join& v);
base::Json ToJson(const Trigger& v);
base::Json ToJson(const Route& v);
base::Status FromJson(const base::Json& j, std::string path, Selector& out);
base::Status FromJson(const base::Json& j, std::string path, Deadband& out);
base::Status FromJson(const base::Json& j, std::string path, Condition& out);
base::Status FromJson(const base::Json& j, std::string path, Step& out);
base::Status FromJson(const base::Json& j, std::string path, Join& out);
base::Status FromJson(const base::Json& j, std::string path, Trigger& out);
base::Status FromJson(const base::Json& j, std::string path, Route& out);

}  // namespace tarveloquin::project
