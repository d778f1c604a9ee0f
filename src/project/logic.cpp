#include "project/logic.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kPIDInputFields = std::tuple{
    record::IfSet("tagId", &PIDInput::tagId),
    record::IfSet("value", &PIDInput::value),
};

Json ToJson(const PIDInput& v) { return record::Write(v, kPIDInputFields); }

Status FromJson(const Json& j, std::string path, PIDInput& out) {
  return record::Read(j, std::move(path), out, kPIDInputFields);
}

constexpr auto kPIDLoopFields = std::tuple{
    record::Always("pv", &PIDLoop::pv),
    record::Always("sp", &PIDLoop::sp),
    record::Always("mode", &PIDLoop::mode),
    record::Always("manualCv", &PIDLoop::manualCv),
    record::Always("track", &PIDLoop::track),
    record::Always("trackValue", &PIDLoop::trackValue),
    record::Always("kp", &PIDLoop::kp),
    record::Always("ti", &PIDLoop::ti),
    record::Always("td", &PIDLoop::td),
    record::Always("action", &PIDLoop::action),
    record::Always("cycleMs", &PIDLoop::cycleMs),
    record::Always("cvMin", &PIDLoop::cvMin),
    record::Always("cvMax", &PIDLoop::cvMax),
    record::IfSet("cvRateLimit", &PIDLoop::cvRateLimit),
    record::IfSet("derivFilter", &PIDLoop::derivFilter),
    record::IfSet("pvMin", &PIDLoop::pvMin),
    record::IfSet("pvMax", &PIDLoop::pvMax),
    record::Always("failsafe", &PIDLoop::failsafe),
    record::IfSet("failsafeValue", &PIDLoop::failsafeValue),
    record::Always("pvTimeoutMs", &PIDLoop::pvTimeoutMs),
    record::IfSet("writeTagIds", &PIDLoop::writeTagIds),
};

Json ToJson(const PIDLoop& v) { return record::Write(v, kPIDLoopFields); }

Status FromJson(const Json& j, std::string path, PIDLoop& out) {
  return record::Read(j, std::move(path), out, kPIDLoopFields);
}

constexpr auto kSequenceConditionFields = std::tuple{
    record::IfSet("tagId", &SequenceCondition::tagId),
    record::Always("op", &SequenceCondition::op),
    record::Always("value", &SequenceCondition::value),
};

Json ToJson(const SequenceCondition& v) { return record::Write(v, kSequenceConditionFields); }

Status FromJson(const Json& j, std::string path, SequenceCondition& out) {
  return record::Read(j, std::move(path), out, kSequenceConditionFields);
}

constexpr auto kSequenceScaleFields = std::tuple{
    record::Always("inMin", &SequenceScale::inMin),
    record::Always("inMax", &SequenceScale::inMax),
    record::Always("outMin", &SequenceScale::outMin),
    record::Always("outMax", &SequenceScale::outMax),
    record::IfSet("clamp", &SequenceScale::clamp),
    record::IfSet("round", &SequenceScale::round),
};

Json ToJson(const SequenceScale& v) { return record::Write(v, kSequenceScaleFields); }

Status FromJson(const Json& j, std::string path, SequenceScale& out) {
  return record::Read(j, std::move(path), out, kSequenceScaleFields);
}

constexpr auto kSequenceValueFields = std::tuple{
    record::Always("from", &SequenceValue::from),
    record::IfSet("constant", &SequenceValue::constant),
    record::IfSet("tagId", &SequenceValue::tagId),
    record::IfSet("scale", &SequenceValue::scale),
};

Json ToJson(const SequenceValue& v) { return record::Write(v, kSequenceValueFields); }

Status FromJson(const Json& j, std::string path, SequenceValue& out) {
  return record::Read(j, std::move(path), out, kSequenceValueFields);
}

constexpr auto kSequenceStepFields = std::tuple{
    record::Always("type", &SequenceStep::type),
    record::IfSet("label", &SequenceStep::label),
    record::IfSet("when", &SequenceStep::when),
    record::IfSet("tagId", &SequenceStep::tagId),
    record::IfSet("value", &SequenceStep::value),
    record::IfSet("delayMs", &SequenceStep::delayMs),
    record::IfSet("until", &SequenceStep::until),
    record::IfSet("timeoutMs", &SequenceStep::timeoutMs),
    record::IfSet("outcome", &SequenceStep::outcome),
    record::IfSet("message", &SequenceStep::message),
};

Json ToJson(const SequenceStep& v) { return record::Write(v, kSequenceStepFields); }

Status FromJson(const Json& j, std::string path, SequenceStep& out) {
  return record::Read(j, std::move(path), out, kSequenceStepFields);
}

constexpr auto kSequenceScheduleFields = std::tuple{
    record::IfSet("everyMs", &SequenceSchedule::everyMs),
    record::IfSet("at", &SequenceSchedule::at),
    record::IfSet("days", &SequenceSchedule::days),
    record::IfSet("monthDays", &SequenceSchedule::monthDays),
    record::IfSet("dates", &SequenceSchedule::dates),
    record::IfSet("value", &SequenceSchedule::value),
};

Json ToJson(const SequenceSchedule& v) { return record::Write(v, kSequenceScheduleFields); }

Status FromJson(const Json& j, std::string path, SequenceSchedule& out) {
  return record::Read(j, std::move(path), out, kSequenceScheduleFields);
}

constexpr auto kSequenceFields = std::tuple{
    record::IfSet("triggerTagId", &Sequence::triggerTagId),
    record::IfSet("triggerOn", &Sequence::triggerOn),
    record::IfSet("whenBusy", &Sequence::whenBusy),
    record::IfSet("timeoutMs", &Sequence::timeoutMs),
    record::IfSet("freshMs", &Sequence::freshMs),
    record::Always("steps", &Sequence::steps),
    record::IfSet("onFailure", &Sequence::onFailure),
    record::IfSet("schedules", &Sequence::schedules),
};

Json ToJson(const Sequence& v) { return record::Write(v, kSequenceFields); }

Status FromJson(const Json& j, std::string path, Sequence& out) {
  return record::Read(j, std::move(path), out, kSequenceFields);
}

constexpr auto kScriptWriteFields = std::tuple{
    record::Always("tagId", &ScriptWrite::tagId),
    record::IfSet("min", &ScriptWrite::min),
    record::IfSet("max", &ScriptWrite::max),
};

Json ToJson(const ScriptWrite& v) { return record::Write(v, kScriptWriteFields); }

Status FromJson(const Json& j, std::string path, ScriptWrite& out) {
  return record::Read(j, std::move(path), out, kScriptWriteFields);
}

constexpr auto kScriptOutputFields = std::tuple{
    record::Always("name", &ScriptOutput::name),
    record::IfSet("type", &ScriptOutput::type),
};

Json ToJson(const ScriptOutput& v) { return record::Write(v, kScriptOutputFields); }

Status FromJson(const Json& j, std::string path, ScriptOutput& out) {
  return record::Read(j, std::move(path), out, kScriptOutputFields);
}

constexpr auto kScriptFields = std::tuple{
    record::Always("code", &Script::code),
    record::IfSet("tags", &Script::tags),
    record::IfSet("writes", &Script::writes),
    record::IfSet("outputs", &Script::outputs),
    record::IfSet("triggerTagId", &Script::triggerTagId),
    record::IfSet("triggerOn", &Script::triggerOn),
    record::IfSet("whenBusy", &Script::whenBusy),
    record::IfSet("timeoutMs", &Script::timeoutMs),
    record::IfSet("freshMs", &Script::freshMs),
    record::IfSet("schedules", &Script::schedules),
};

Json ToJson(const Script& v) { return record::Write(v, kScriptFields); }

Status FromJson(const Json& j, std::string path, Script& out) {
  return record::Read(j, std::move(path), out, kScriptFields);
}

}  // namespace tarveloquin::project
