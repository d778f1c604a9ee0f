// Settings of the logic nodes: PID loops, step sequences and script nodes. A device whose
// protocol is "pid", "sequence" or "script" carries one of these records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/calendar_fields.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

// One input of a PID loop: a wired tag, or a constant. Both keys are written if set, so an input
// with neither is written as {}.
struct PIDInput {
  std::string tagId;
  std::optional<base::JsonBox> value;  // any JSON value; absent means none

  bool Wired() const { return !tagId.empty(); }
  bool operator==(const PIDInput&) const = default;
};

struct PIDLoop {
  PIDInput pv;
  PIDInput sp;
  PIDInput mode;
  PIDInput manualCv;
  PIDInput track;
  PIDInput trackValue;
  double kp = 0;
  double ti = 0;  // seconds; 0 switches the term off
  double td = 0;
  std::string action;  // "reverse" or "direct"
  std::int64_t cycleMs = 0;
  double cvMin = 0;
  double cvMax = 0;
  double cvRateLimit = 0;    // written if set
  double derivFilter = 0;    // written if set
  double pvMin = 0;          // written if set
  double pvMax = 0;          // written if set
  std::string failsafe;      // "hold" or "value"
  double failsafeValue = 0;  // written if set
  std::int64_t pvTimeoutMs = 0;
  std::vector<std::string> writeTagIds;  // written if set

  bool operator==(const PIDLoop&) const = default;
};

struct SequenceCondition {
  std::string tagId;    // written if set
  std::string op;       // "eq", "ne", "gt", "ge", "lt", "le", "in", "notIn"
  base::JsonBox value;  // always written; a list for "in" and "notIn"

  bool operator==(const SequenceCondition&) const = default;
};

struct SequenceScale {
  double inMin = 0;
  double inMax = 0;
  double outMin = 0;
  double outMax = 0;
  bool clamp = false;  // written if set
  bool round = false;  // written if set

  bool operator==(const SequenceScale&) const = default;
};

struct SequenceValue {
  std::string from;  // "constant", "command" or "tag"
  std::optional<base::JsonBox> constant;
  std::string tagId;
  std::optional<SequenceScale> scale;

  bool operator==(const SequenceValue&) const = default;
};

// One step of a sequence; only `type` is always written.
struct SequenceStep {
  std::string type;  // "write", "wait", "waitFor", "end"
  std::string label;
  std::optional<SequenceCondition> when;
  std::string tagId;
  std::optional<SequenceValue> value;
  std::int64_t delayMs = 0;
  std::optional<SequenceCondition> until;
  std::int64_t timeoutMs = 0;
  std::string outcome;  // "ok" or "fail"
  std::string message;

  bool operator==(const SequenceStep&) const = default;
};

// A time trigger of a sequence or a script; every key is written if set.
struct SequenceSchedule {
  std::int64_t everyMs = 0;
  std::vector<std::string> at;
  std::vector<std::int64_t> days;
  std::vector<std::int64_t> monthDays;
  std::vector<std::string> dates;
  std::optional<base::JsonBox> value;  // the command value the run starts with

  // True when any calendar field holds an entry.
  bool ByCalendar() const {
    return !at.empty() || !days.empty() || !monthDays.empty() || !dates.empty();
  }
  project::Calendar Calendar() const { return project::Calendar{at, days, monthDays, dates}; }

  bool operator==(const SequenceSchedule&) const = default;
};

struct Sequence {
  std::string triggerTagId;
  std::string triggerOn;  // "change" or "update"
  std::string whenBusy;   // "queue" or "ignore"
  std::int64_t timeoutMs = 0;
  std::int64_t freshMs = 0;
  List<SequenceStep> steps;  // always written
  std::vector<SequenceStep> onFailure;
  std::vector<SequenceSchedule> schedules;

  bool operator==(const Sequence&) const = default;
};

struct ScriptWrite {
  std::string tagId;
  std::optional<double> min;
  std::optional<double> max;

  bool operator==(const ScriptWrite&) const = default;
};

struct ScriptOutput {
  std::string name;
  std::string type;  // written if set: "number", "text" or "bool"

  bool operator==(const ScriptOutput&) const = default;
};

struct Script {
  std::string code;                         // always written
  std::map<std::string, std::string> tags;  // name used by the script to tag identifier
  std::vector<ScriptWrite> writes;
  std::vector<ScriptOutput> outputs;
  std::string triggerTagId;
  std::string triggerOn;
  std::string whenBusy;
  std::int64_t timeoutMs = 0;
  std::int64_t freshMs = 0;
  std::vector<SequenceSchedule> schedules;

  bool operator==(const Script&) const = default;
};

base::Json ToJson(const PIDInput& v);
base::Json ToJson(const PIDLoop& v);
base::Json ToJson(const SequenceCondition& v);
base::Json ToJson(const SequenceScale& v);
base::Json ToJson(const SequenceValue& v);
base::Json ToJson(const SequenceStep& v);
base::Json ToJson(const SequenceSchedule& v);
base::Json ToJson(const Sequence& v);
base::Json ToJson(const ScriptWrite& v);
base::Json ToJson(const ScriptOutput& v);
base::Json ToJson(const Script& v);
base::Status FromJson(const base::Json& j, std::string path, PIDInput& out);
base::Status FromJson(const base::Json& j, std::string path, PIDLoop& out);
base::Status FromJson(const base::Json& j, std::string path, SequenceCondition& out);
base::Status FromJson(const base::Json& j, std::string path, SequenceScale& out);
base::Status FromJson(const base::Json& j, std::string path, SequenceValue& out);
base::Status FromJson(const base::Json& j, std::string path, SequenceStep& out);
base::Status FromJson(const base::Json& j, std::string path, SequenceSchedule& out);
base::Status FromJson(const base::Json& j, std::string path, Sequence& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptWrite& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptOutput& out);
base::Status FromJson(const base::Json& j, std::string path, Script& out);

}  // namespace tarveloquin::project
