// The rules of the engine's own logic nodes. Unlike a driver's connection rules, which its
// protocol's description carries, these read the whole design (the tags a loop reads and writes,
// the steps of a sequence), so they run here, in the pass. Paths, numbers and the script compiler
// are the logic nodes' own, so a node that validates is one the runtime runs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>

#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/write.hpp"
#include "project/calendar.hpp"
#include "protocols/pid/path.hpp"
#include "protocols/sequence/paths.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/values.hpp"
#include "sources/registry.hpp"
#include "tags/codec.hpp"
#include "tags/convert.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

using project::Device;
using project::Tag;

constexpr std::int64_t kMinCycleMs = 100;
constexpr std::int64_t kMinScheduleMs = 1000;
constexpr std::size_t kMaxSteps = 200;
constexpr std::int64_t kMaxStepWaitMs = 3600000;
constexpr std::size_t kMaxOutputName = 40;

constexpr std::array<std::string_view, 8> kComparisons = {"eq", "ne", "gt", "ge",
                                                          "lt", "le", "in", "notIn"};
constexpr std::array<std::string_view, 4> kSizeComparisons = {"gt", "ge", "lt", "le"};

bool Listed(std::span<const std::string_view> words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// One of `words`, ignoring case, as the runtime reads its settings.
bool OneOfFolded(std::initializer_list<std::string_view> words, std::string_view text) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return base::EqualFold(text, w); });
}

// The first tag of the design with this identifier.
const Tag* FindTag(const Pass& pass, std::string_view id) {
  std::span<const std::size_t> found = ProjectIndex::Find(pass.index.tagsById, id);
  return found.empty() ? nullptr : &pass.project.tags[found.front()];
}

bool Owns(const Device& device, const Tag& tag) { return tag.source.deviceId == device.id; }

bool WritableAccess(const Tag& tag) { return tag.access == "rw" || tag.access == "w"; }

// The tag's data type by its canonical name; empty when the codec does not know it.
std::string_view DataTypeOf(const Tag& tag) {
  auto type = tags::ParseDataType(tag.dataType);
  return type ? tags::Name(*type) : std::string_view();
}

// Types that cannot hold a number the node publishes.
bool HoldsNoNumber(std::string_view type) {
  return type == "bit" || type == "hex" || type == "bool" || type == "ascii";
}

tags::AnyValue ValueOf(const std::optional<base::Json>& json) {
  return json ? tags::AnyValue::FromJson(*json) : tags::AnyValue();
}

// "%v" of a value from the design.
std::string Natural(const std::optional<base::Json>& json) {
  return protocols::sequence::FormatAny(ValueOf(json));
}

// Findings on one logic node (scope "device") and on the tags that show its values (scope "tag").
struct Node {
  Pass& pass;
  const Device& device;

  void Error(std::string_view field, std::string message) const {
    pass.Error(kScopeDevice, device.id, device.name, field, std::move(message));
  }
  void Warning(std::string_view field, std::string message) const {
    pass.Warning(kScopeDevice, device.id, device.name, field, std::move(message));
  }
  void TagError(const Tag& t, std::string_view field, std::string message) const {
    pass.Error(kScopeTag, t.tagId, t.name, field, std::move(message));
  }
  void TagWarning(const Tag& t, std::string_view field, std::string message) const {
    pass.Warning(kScopeTag, t.tagId, t.name, field, std::move(message));
  }

  // The enabled tags of the node, in the design's order, with their path as `parse` reads it;
  // tags whose path it refuses are the tag rules' to report.
  template <typename Parse, typename Visit>
  void EachOwnTag(Parse parse, Visit visit) const {
    for (std::size_t position : ProjectIndex::Find(pass.index.tagsByDevice, device.id)) {
      const Tag& t = pass.project.tags[position];
      if (!t.enabled) continue;
      if (auto key = parse(t.source.path)) visit(t, *key);
    }
  }
};

// ---- PID loops ----

void CheckPidInput(const Node& node, std::string_view key, const project::PIDInput& input) {
  const std::string field = fmt::format("pid.{}", key);
  const Tag* t = FindTag(node.pass, input.tagId);
  if (t == nullptr) {
    node.Error(field, fmt::format("{} refers to tag {}, which is not in the design", key,
                                  base::Quote(input.tagId)));
  } else if (Owns(node.device, *t)) {
    node.Error(field, fmt::format("{} is fed from the loop's own output", key));
  } else if (!t->enabled) {
    node.Warning(field,
                 fmt::format("{} comes from tag {}, which is disabled", key, base::Quote(t->name)));
  }
}

void CheckPidOutput(const Node& node, const std::string& id) {
  constexpr std::string_view kField = "pid.writeTagIds";
  const Tag* t = FindTag(node.pass, id);
  if (t == nullptr) {
    node.Error(kField, fmt::format("the output is written to tag {}, which is not in the design",
                                   base::Quote(id)));
    return;
  }
  const std::string name = base::Quote(t->name);
  const Device* target = node.pass.index.Device(t->source.deviceId);
  if (t->Calculated()) {
    node.Error(kField, fmt::format("the output is written to {}, a calculated tag with no device "
                                   "behind it",
                                   name));
  } else if (!WritableAccess(*t)) {
    node.Error(kField, fmt::format("the output is written to {}, which is read-only; set its "
                                   "access to read/write",
                                   name));
  } else if (target == nullptr) {
    node.Error(kField,
               fmt::format("the output is written to {}, whose device is not in the design", name));
  } else if (target->protocol == "pid") {
    node.Error(kField, fmt::format("the output is written to {}, a PID loop's own tag; wire the "
                                   "loop into the next loop's input instead",
                                   name));
  } else if (!target->enabled) {
    node.Warning(kField, fmt::format("the output is written to {} on {}, which is disabled", name,
                                     target->name));
  }
}

void CheckPidLoop(Pass& pass, const Device& device) {
  const Node node{pass, device};
  if (!device.pid) {
    node.Error("pid", "a PID loop needs its settings (pid)");
    return;
  }
  const project::PIDLoop& l = *device.pid;

  if (l.pv.Wired()) {
    CheckPidInput(node, "pv", l.pv);
  } else {
    node.Error("pid.pv", "the process value (PV) must be a tag");
  }
  if (l.sp.Wired()) {
    CheckPidInput(node, "sp", l.sp);
  } else if (auto sp = tags::AsNumber(ValueOf(l.sp.value)); !sp || !std::isfinite(*sp)) {
    // The running loop refuses a setpoint that is not a finite number ("NaN", "Inf").
    node.Error("pid.sp", "the setpoint (SP) needs a tag wired into it or a number");
  }
  const std::array<std::pair<std::string_view, const project::PIDInput*>, 4> optionalInputs = {{
      {"mode", &l.mode},
      {"manualCv", &l.manualCv},
      {"track", &l.track},
      {"trackValue", &l.trackValue},
  }};
  for (const auto& [key, input] : optionalInputs) {
    if (input->Wired()) CheckPidInput(node, key, *input);
  }

  if (l.kp < 0) {
    node.Error("pid.kp",
               "the gain must not be negative; use the action setting to reverse the loop");
  } else if (l.kp == 0) {
    node.Warning("pid.kp", "a gain of 0 holds the output still whatever the error");
  }
  if (l.ti < 0 || l.td < 0) {
    node.Error("pid.ti",
               "integral and derivative times must not be negative (0 switches the term "
               "off)");
  }
  if (l.ti == 0 && l.td == 0 && l.kp > 0) {
    node.Warning("pid.ti",
                 "with both Ti and Td at 0 this is a proportional-only loop, which settles "
                 "with a steady offset from the setpoint");
  }
  if (l.cycleMs < kMinCycleMs) {
    node.Error("pid.cycleMs",
               fmt::format("the cycle must be at least {} ms (it is {})", kMinCycleMs, l.cycleMs));
  }
  if (l.cvMin >= l.cvMax) {
    node.Error("pid.cvMin", fmt::format("the output limits are inverted or equal ({} to {})",
                                        base::FormatV(l.cvMin), base::FormatV(l.cvMax)));
  }
  if (l.cvRateLimit < 0)
    node.Error("pid.cvRateLimit", "the output rate limit must not be negative");
  if (l.derivFilter < 0) {
    node.Error("pid.derivFilter", "the derivative filter N must not be negative");
  }
  if (l.pvMin > l.pvMax) {
    node.Error("pid.pvMin", fmt::format("the PV range is inverted ({} to {})",
                                        base::FormatV(l.pvMin), base::FormatV(l.pvMax)));
  }
  if (!l.action.empty() && !OneOfFolded({"reverse", "direct"}, l.action)) {
    node.Error("pid.action",
               fmt::format("action must be reverse or direct, not {}", base::Quote(l.action)));
  }
  if (l.failsafe.empty() || OneOfFolded({"hold", "hold_last"}, l.failsafe)) {
    // Holds the last output.
  } else if (OneOfFolded({"value", "go_to_value"}, l.failsafe)) {
    if (l.failsafeValue < l.cvMin || l.failsafeValue > l.cvMax) {
      node.Warning("pid.failsafeValue",
                   fmt::format("the fail-safe value {} is outside the output limits and will be "
                               "clamped",
                               base::FormatV(l.failsafeValue)));
    }
  } else {
    node.Error("pid.failsafe",
               fmt::format("fail-safe must be hold or value, not {}", base::Quote(l.failsafe)));
  }
  if (l.pvTimeoutMs < 0) {
    node.Error("pid.pvTimeoutMs", "the PV timeout must not be negative (0 switches it off)");
  } else if (l.pvTimeoutMs == 0) {
    node.Warning("pid.pvTimeoutMs",
                 "no PV timeout: the loop keeps controlling on the last value "
                 "for as long as its source reports it good");
  }
  for (const std::string& id : l.writeTagIds) CheckPidOutput(node, id);

  node.EachOwnTag(protocols::pid::ParsePath, [&](const Tag& t, const std::string& key) {
    std::string_view type = DataTypeOf(t);
    if (key == protocols::pid::kKeyStatus) {
      if (type != "ascii") {
        node.TagWarning(t, "dataType",
                        "the loop's status is text (OK, COMM_LOSS, BAD_PV, FAILSAFE, TRACKING); "
                        "its type should be ascii");
      }
    } else if (HoldsNoNumber(type)) {
      node.TagWarning(t, "dataType",
                      fmt::format("the loop's {} is a number; {} cannot hold it", key, t.dataType));
    }
    if (t.Writable()) {
      node.TagError(t, "access",
                    fmt::format("a PID loop's {} is computed; it cannot be written", key));
    }
  });
}

// ---- What starts a script or a sequence, and how it runs ----

// The trigger, run and schedule rules that script and sequence nodes share: `noun` is "script" or
// "sequence", the first word of every field path and the word the messages use.
template <typename Settings>
void CheckTrigger(const Node& node, std::string_view noun, const Settings& s) {
  if (s.triggerTagId.empty()) return;
  const std::string field = fmt::format("{}.triggerTagId", noun);
  const Tag* t = FindTag(node.pass, s.triggerTagId);
  if (t == nullptr) {
    node.Error(field, fmt::format("the {} is started by tag {}, which is not in the design", noun,
                                  base::Quote(s.triggerTagId)));
    return;
  }
  const std::string name = base::Quote(t->name);
  if (Owns(node.device, *t)) {
    node.Error(field, fmt::format("the {} is started by {}, one of its own tags; write its "
                                  "command tag instead",
                                  noun, name));
    return;
  }
  const Device* source = node.pass.index.Device(t->source.deviceId);
  if (base::EqualFold(s.triggerOn, "update") && source != nullptr &&
      !sources::EventDriven(source->protocol)) {
    node.Error(fmt::format("{}.triggerOn", noun),
               fmt::format("the {} would start on every new value of {}, which {} reads on every "
                           "poll; start it when the value changes instead",
                           noun, name, source->name));
  }
  if (!t->enabled || (source != nullptr && !source->enabled)) {
    node.Warning(field, fmt::format("the {} is started by {}, which is disabled, so only a write "
                                    "to its command tag starts it",
                                    noun, name));
  }
}

template <typename Settings>
void CheckRunSettings(const Node& node, std::string_view noun, const Settings& s) {
  if (!s.triggerOn.empty() && !OneOfFolded({"change", "update"}, s.triggerOn)) {
    node.Error(
        fmt::format("{}.triggerOn", noun),
        fmt::format("a {} starts on change or update, not {}", noun, base::Quote(s.triggerOn)));
  }
  if (!s.whenBusy.empty() && !OneOfFolded({"queue", "ignore"}, s.whenBusy)) {
    node.Error(
        fmt::format("{}.whenBusy", noun),
        fmt::format("a command during a run is queue or ignore, not {}", base::Quote(s.whenBusy)));
  }
  if (s.timeoutMs < 0 || s.freshMs < 0) {
    node.Error(fmt::format("{}.timeoutMs", noun),
               "the run timeout and the wait for a fresh value must not be negative (0 takes the "
               "default)");
  }
}

// A value a schedule hands to its run: nothing, a number, true/false or a text.
bool PlainValue(const std::optional<base::JsonBox>& value) {
  return !value || (*value)->is_null() || (*value)->is_number() || (*value)->is_boolean() ||
         (*value)->is_string();
}

void CheckSchedules(const Node& node, std::string_view noun,
                    const std::vector<project::SequenceSchedule>& schedules) {
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const project::SequenceSchedule& s = schedules[i];
    const std::size_t n = i + 1;
    if (s.ByCalendar()) {
      if (auto checked = project::Check(s.Calendar()); !checked) {
        node.Error(fmt::format("{}.schedules[{}].at", noun, i),
                   fmt::format("schedule {}: {}", n, checked.error().Message()));
      }
    } else if (s.everyMs < kMinScheduleMs) {
      node.Error(fmt::format("{}.schedules[{}].everyMs", noun, i),
                 fmt::format("schedule {} runs every {} ms; a {} is scheduled no more often than "
                             "every {} ms",
                             n, s.everyMs, noun, kMinScheduleMs));
    }
    if (!PlainValue(s.value)) {
      node.Error(fmt::format("{}.schedules[{}].value", noun, i),
                 fmt::format("schedule {} starts the {} with {}, which is not a number, "
                             "true/false or text",
                             n, noun, Natural(s.value)));
    }
  }
}

// ---- Script nodes ----

// An output name the runtime takes: exactly when "out:" and the name is a tag path of the script.
bool ValidOutputName(std::string_view name) {
  return protocols::sequence::ParseScriptPath(
             fmt::format("{}{}", protocols::sequence::kOutputPrefix, name))
      .has_value();
}

void CheckScriptTags(const Node& node, const project::Script& s) {
  // A std::map: the names are visited in sorted order, so the issues come in a stable order.
  for (const auto& [name, id] : s.tags) {
    if (base::TrimSpace(name).empty()) {
      node.Error("script.tags", "a tag of the script has no name");
      continue;
    }
    const Tag* t = FindTag(node.pass, id);
    if (t == nullptr) {
      node.Error("script.tags", fmt::format("the script's tag {} is {}, which is not in the design",
                                            base::Quote(name), base::Quote(id)));
    } else if (Owns(node.device, *t)) {
      node.Error("script.tags",
                 fmt::format("the script reads {}, one of its own tags", base::Quote(t->name)));
    }
  }
}

void CheckScriptWrites(const Node& node, const project::Script& s) {
  std::set<std::string_view> listed;
  for (std::size_t i = 0; i < s.writes.size(); ++i) {
    const project::ScriptWrite& w = s.writes[i];
    const std::string field = fmt::format("script.writes[{}]", i);
    const Tag* t = FindTag(node.pass, w.tagId);
    if (t == nullptr) {
      node.Error(field, fmt::format("the script may write tag {}, which is not in the design",
                                    base::Quote(w.tagId)));
      continue;
    }
    const std::string name = base::Quote(t->name);
    // The script node looks at the access only: a calculated tag with writable access passes.
    if (Owns(node.device, *t)) {
      node.Error(field, fmt::format("the script may write {}, one of its own tags", name));
    } else if (WritableAccess(*t) && listed.contains(w.tagId)) {
      node.Error(field, fmt::format("{} is on the script's May write list twice", name));
    } else if (!WritableAccess(*t)) {
      node.Error(field, fmt::format("the script may write {}, which is not a writable tag", name));
    }
    listed.insert(w.tagId);
    if (w.min && w.max && *w.min > *w.max) {
      node.Error(field, fmt::format("the range the script may write to {} is empty ({} to {})",
                                    name, base::FormatV(*w.min), base::FormatV(*w.max)));
    }
  }
}

void CheckScriptOutputs(const Node& node, const project::Script& s) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < s.outputs.size(); ++i) {
    const project::ScriptOutput& o = s.outputs[i];
    const std::string field = fmt::format("script.outputs[{}]", i);
    const std::string_view trimmed = base::TrimSpace(o.name);
    std::string key = base::AsciiLower(trimmed);
    if (!ValidOutputName(trimmed)) {
      node.Error(field, fmt::format("an output is called {}; a name is letters, digits, _ and -, "
                                    "starting with a letter, at most {}",
                                    base::Quote(o.name), kMaxOutputName));
    } else if (names.contains(key)) {
      node.Error(field, fmt::format("two outputs are called {}", base::Quote(o.name)));
    }
    names.insert(std::move(key));
    if (!o.type.empty() && !OneOfFolded({"number", "bool", "text"}, o.type)) {
      node.Error(field, fmt::format("output {} is of type {}; an output is a number, text or bool",
                                    base::Quote(o.name), base::Quote(o.type)));
    }
  }
}

// Outputs that no tag of the script shows, enabled or not: what the script publishes there is lost.
void CheckUnshownOutputs(const Node& node, const project::Script& s) {
  std::set<std::string, std::less<>> paths;
  for (std::size_t position : ProjectIndex::Find(node.pass.index.tagsByDevice, node.device.id)) {
    paths.insert(base::AsciiLower(base::TrimSpace(node.pass.project.tags[position].source.path)));
  }
  for (const project::ScriptOutput& o : s.outputs) {
    std::string name = base::AsciiLower(base::TrimSpace(o.name));
    std::string path = std::string(protocols::sequence::kOutputPrefix) + name;
    if (paths.contains(path)) continue;
    node.Warning("script.outputs",
                 fmt::format("output {} has no tag ({}{}), so what the script publishes there goes "
                             "nowhere",
                             base::Quote(o.name), protocols::sequence::kOutputPrefix, name));
  }
}

void CheckScriptNode(Pass& pass, const Device& device) {
  const Node node{pass, device};
  if (!device.script) {
    node.Error("script", "a script needs its program (script)");
    return;
  }
  const project::Script& s = *device.script;
  // Compiled only, never run, with the compiler the runtime prepares the node with.
  if (auto compiled = protocols::sequence::CompileScript(s.code); !compiled) {
    node.Error("script.code",
               fmt::format("the script does not compile: {}", compiled.error().Message()));
  }
  CheckScriptTags(node, s);
  CheckScriptWrites(node, s);
  CheckScriptOutputs(node, s);
  CheckTrigger(node, "script", s);
  CheckRunSettings(node, "script", s);
  CheckSchedules(node, "script", s.schedules);
  CheckUnshownOutputs(node, s);
}

// ---- Sequences ----

struct StepList {
  std::string_view path;    // "sequence.steps" or "sequence.onFailure"
  std::string_view prefix;  // "" or "On failure "
  bool onFailure = false;
};

// A tag a sequence reads, in a condition or as a written value.
void CheckSequenceRead(const Node& node, const std::string& field, const std::string& name,
                       std::string_view id) {
  const Tag* t = FindTag(node.pass, id);
  if (t == nullptr) {
    node.Error(field,
               fmt::format("{} reads tag {}, which is not in the design", name, base::Quote(id)));
  } else if (Owns(node.device, *t)) {
    node.Error(field, fmt::format("{} reads {}, one of the sequence's own tags", name,
                                  base::Quote(t->name)));
  } else if (!t->enabled) {
    node.Warning(field, fmt::format("{} reads {}, which is disabled, so the run will fail there",
                                    name, base::Quote(t->name)));
  }
}

void CheckCondition(const Node& node, const project::SequenceCondition& c, const std::string& field,
                    const std::string& name) {
  if (!Listed(kComparisons, c.op)) {
    node.Error(field, fmt::format("{} compares with {}; a comparison is one of {}", name,
                                  base::Quote(c.op), fmt::join(kComparisons, ", ")));
  }
  if (c.value->is_null()) {
    node.Error(field, fmt::format("{} has nothing to compare with", name));
  } else if (c.value->is_array() && c.value->empty()) {
    node.Error(field, fmt::format("{} compares with an empty list", name));
  } else if (Listed(kSizeComparisons, c.op) &&
             !protocols::sequence::Number(tags::AnyValue::FromJson(c.value))) {
    node.Error(field, fmt::format("{} compares sizes with {}, which is not a number", name,
                                  Natural(c.value)));
  }
  if (!c.tagId.empty()) CheckSequenceRead(node, field, name, c.tagId);
}

void CheckWrittenTag(const Node& node, const project::SequenceStep& step, const std::string& field,
                     const std::string& name) {
  if (step.tagId.empty()) {
    node.Error(field, fmt::format("{} writes to no tag", name));
    return;
  }
  const Tag* t = FindTag(node.pass, step.tagId);
  if (t == nullptr) {
    node.Error(field, fmt::format("{} writes to tag {}, which is not in the design", name,
                                  base::Quote(step.tagId)));
    return;
  }
  const std::string tag = base::Quote(t->name);
  const Device* target = node.pass.index.Device(t->source.deviceId);
  if (t->Calculated()) {
    node.Error(field, fmt::format("{} writes to {}, a calculated tag with no device behind it",
                                  name, tag));
  } else if (!WritableAccess(*t)) {
    node.Error(field, fmt::format("{} writes to {}, which is read-only; set its access to "
                                  "read/write",
                                  name, tag));
  } else if (target == nullptr) {
    node.Error(field, fmt::format("{} writes to {}, whose device is not in the design", name, tag));
  } else if (Owns(node.device, *t)) {
    node.Error(field, fmt::format("{} writes to the sequence's own command tag, which would start "
                                  "it again from inside itself",
                                  name));
  } else if (!target->enabled || !t->enabled) {
    node.Warning(field,
                 fmt::format("{} writes to {} on {}, which is disabled, so the run will fail "
                             "there",
                             name, tag, target->name));
  }
}

void CheckWrittenValue(const Node& node, const project::SequenceStep& step,
                       const std::string& field, const std::string& name) {
  if (!step.value) {
    node.Error(field, fmt::format("{} has no value to write", name));
    return;
  }
  const project::SequenceValue& v = *step.value;
  if (v.from == "tag") {
    if (v.tagId.empty()) {
      node.Error(field, fmt::format("{} takes its value from a tag, and names none", name));
    } else {
      CheckSequenceRead(node, field, name + ": its value", v.tagId);
    }
  } else if (v.from == "constant") {
    if (!v.constant) {
      node.Error(field, fmt::format("{} has no value to write", name));
    } else if (const Tag* t = step.tagId.empty() ? nullptr : FindTag(node.pass, step.tagId);
               t != nullptr && !v.scale) {
      // The engine converts what a step writes to its tag's kind: a constant it cannot convert
      // would fail the step at every run.
      if (auto taken = engine::CoerceKind(*t, **v.constant); !taken) {
        node.Error(field,
                   fmt::format("{} writes {}, which {} cannot take: {}", name, Natural(v.constant),
                               base::Quote(t->name), taken.error().Message()));
      }
    }
  } else if (v.from != "command") {
    node.Error(field, fmt::format("{} takes its value from {}; a value is a constant, the command "
                                  "or a tag",
                                  name, base::Quote(v.from)));
  }
  if (v.scale) {
    if (v.scale->inMin == v.scale->inMax) {
      node.Error(field, fmt::format("{} scales from an empty input range ({} to {})", name,
                                    base::FormatV(v.scale->inMin), base::FormatV(v.scale->inMax)));
    }
    if (v.from == "constant" && !protocols::sequence::Number(ValueOf(v.constant))) {
      node.Error(field,
                 fmt::format("{} scales {}, which is not a number", name, Natural(v.constant)));
    }
  }
}

void CheckEnd(const Node& node, const StepList& list,
              const std::vector<project::SequenceStep>& steps, std::size_t i, const std::string& at,
              const std::string& name) {
  const project::SequenceStep& step = steps[i];
  if (list.onFailure) {
    node.Error(at + ".type", fmt::format("{} is an End: the On failure steps run to their last "
                                         "one, and the run has already failed",
                                         name));
    return;
  }
  if (!OneOfFolded({"ok", "fail"}, step.outcome)) {
    node.Error(at + ".outcome", fmt::format("{} ends the run as {}; a run ends ok or fail", name,
                                            base::Quote(step.outcome)));
  }
  const std::size_t after = steps.size() - i - 1;
  if (!step.when && after > 0) {
    node.Warning(
        at, fmt::format("{} always ends the run, so the {} steps after it never run", name, after));
  }
}

// Checks one list of steps; gives how many of them write.
std::size_t CheckSteps(const Node& node, const StepList& list,
                       const std::vector<project::SequenceStep>& steps) {
  std::size_t writes = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const project::SequenceStep& step = steps[i];
    const std::string at = fmt::format("{}[{}]", list.path, i);
    std::string name = fmt::format("{}step {}", list.prefix, i + 1);
    if (std::string_view label = base::TrimSpace(step.label); !label.empty()) {
      name += fmt::format(" ({})", label);
    }
    if (step.when) CheckCondition(node, *step.when, at + ".when", name + ": its condition");
    auto outside = [](std::int64_t ms) { return ms < 0 || ms > kMaxStepWaitMs; };
    if (outside(step.delayMs) || outside(step.timeoutMs)) {
      node.Error(at, fmt::format("{} waits outside 0 to {} ms", name, kMaxStepWaitMs));
    }
    if (step.type == "wait") {
      if (step.delayMs == 0)
        node.Warning(at, fmt::format("{} waits 0 ms, so it does nothing", name));
    } else if (step.type == "write") {
      ++writes;
      CheckWrittenTag(node, step, at + ".tagId", name);
      CheckWrittenValue(node, step, at + ".value", name);
    } else if (step.type == "waitFor") {
      if (!step.until) {
        node.Error(at + ".until", fmt::format("{} waits for no condition", name));
      } else {
        CheckCondition(node, *step.until, at + ".until", name + ": what it waits for");
        if (step.until->tagId.empty()) {
          node.Warning(at + ".until", fmt::format("{} waits for the command to change, which it "
                                                  "never does during a run",
                                                  name));
        }
      }
    } else if (step.type == "end") {
      CheckEnd(node, list, steps, i, at, name);
    } else {
      node.Error(at + ".type",
                 fmt::format("{} is of type {}; a step is write, wait, waitFor or end", name,
                             base::Quote(step.type)));
    }
  }
  return writes;
}

void CheckSequence(Pass& pass, const Device& device) {
  const Node node{pass, device};
  if (!device.sequence) {
    node.Error("sequence", "a sequence needs its steps (sequence)");
    return;
  }
  const project::Sequence& s = *device.sequence;
  CheckTrigger(node, "sequence", s);
  CheckRunSettings(node, "sequence", s);
  if (s.steps.empty()) node.Error("sequence.steps", "the sequence has no steps");
  if (s.steps.size() > kMaxSteps) {
    node.Error("sequence.steps",
               fmt::format("the sequence has {} steps; the runtime runs at most {}", s.steps.size(),
                           kMaxSteps));
  }
  const std::size_t writes =
      CheckSteps(node, {.path = "sequence.steps", .prefix = "", .onFailure = false}, s.steps);
  CheckSteps(node, {.path = "sequence.onFailure", .prefix = "On failure ", .onFailure = true},
             s.onFailure);
  if (s.onFailure.size() > kMaxSteps) {
    node.Error("sequence.onFailure",
               fmt::format("the sequence has {} On failure steps; the runtime runs at most {}",
                           s.onFailure.size(), kMaxSteps));
  }
  if (!s.onFailure.empty() && writes == 0) {
    node.Warning("sequence.onFailure",
                 "the On failure steps never run: they follow a run that failed after writing, and "
                 "no step of this sequence writes");
  }
  CheckSchedules(node, "sequence", s.schedules);

  node.EachOwnTag(protocols::sequence::ParsePath, [&](const Tag& t, const std::string& key) {
    std::string_view type = DataTypeOf(t);
    const bool text = key == "status" || key == "message" || key == "result";
    if (text && type != "ascii") {
      node.TagWarning(t, "dataType",
                      fmt::format("the sequence's {} is text; its type should be ascii", key));
    } else if (!text && HoldsNoNumber(type)) {
      node.TagWarning(
          t, "dataType",
          fmt::format("the sequence's {} is a number; {} cannot hold it", key, t.dataType));
    }
    if (t.Writable() && key != "command") {
      node.TagError(t, "access",
                    fmt::format("a sequence's {} is what it reports; only its command "
                                "tag is written",
                                key));
    }
  });
}

}  // namespace

void CheckLogicNode(Pass& pass, const project::Device& device) {
  using Rules = void (*)(Pass&, const project::Device&);
  static const std::map<std::string, Rules, std::less<>> kNodes = {
      {"pid", CheckPidLoop},
      {"script", CheckScriptNode},
      {"sequence", CheckSequence},
  };
  if (auto node = kNodes.find(device.protocol); node != kNodes.end()) node->second(pass, device);
}

}  // namespace tarveloquin::validation
