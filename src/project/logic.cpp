#include "project/logic.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const PIDInput& v) {
  Json j = Json::object();
  IfSet(j, "tagId", v.tagId);
  IfSet(j, "value", v.value);
  return j;
}

Status FromJson(const Json& j, std::string path, PIDInput& out) {
  ObjectReader r(j, std::move(path));
  r.Get("tagId", out.tagId);
  GetRaw(r, "value", out.value);
  return r.Finish();
}

Json ToJson(const PIDLoop& v) {
  Json j = Json::object();
  Always(j, "pv", v.pv);
  Always(j, "sp", v.sp);
  Always(j, "mode", v.mode);
  Always(j, "manualCv", v.manualCv);
  Always(j, "track", v.track);
  Always(j, "trackValue", v.trackValue);
  Always(j, "kp", v.kp);
  Always(j, "ti", v.ti);
  Always(j, "td", v.td);
  Always(j, "action", v.action);
  Always(j, "cycleMs", v.cycleMs);
  Always(j, "cvMin", v.cvMin);
  Always(j, "cvMax", v.cvMax);
  IfSet(j, "cvRateLimit", v.cvRateLimit);
  IfSet(j, "derivFilter", v.derivFilter);
  IfSet(j, "pvMin", v.pvMin);
  IfSet(j, "pvMax", v.pvMax);
  Always(j, "failsafe", v.failsafe);
  IfSet(j, "failsafeValue", v.failsafeValue);
  Always(j, "pvTimeoutMs", v.pvTimeoutMs);
  IfSet(j, "writeTagIds", v.writeTagIds);
  return j;
}

Status FromJson(const Json& j, std::string path, PIDLoop& out) {
  ObjectReader r(j, std::move(path));
  GetRecord(r, "pv", out.pv);
  GetRecord(r, "sp", out.sp);
  GetRecord(r, "mode", out.mode);
  GetRecord(r, "manualCv", out.manualCv);
  GetRecord(r, "track", out.track);
  GetRecord(r, "trackValue", out.trackValue);
  r.Get("kp", out.kp);
  r.Get("ti", out.ti);
  r.Get("td", out.td);
  r.Get("action", out.action);
  r.Get("cycleMs", out.cycleMs);
  r.Get("cvMin", out.cvMin);
  r.Get("cvMax", out.cvMax);
  r.Get("cvRateLimit", out.cvRateLimit);
  r.Get("derivFilter", out.derivFilter);
  r.Get("pvMin", out.pvMin);
  r.Get("pvMax", out.pvMax);
  r.Get("failsafe", out.failsafe);
  r.Get("failsafeValue", out.failsafeValue);
  r.Get("pvTimeoutMs", out.pvTimeoutMs);
  GetList(r, "writeTagIds", out.writeTagIds);
  return r.Finish();
}

Json ToJson(const SequenceCondition& v) {
  Json j = Json::object();
  IfSet(j, "tagId", v.tagId);
  Always(j, "op", v.op);
  Always(j, "value", v.value);
  return j;
}

Status FromJson(const Json& j, std::string path, SequenceCondition& out) {
  ObjectReader r(j, std::move(path));
  r.Get("tagId", out.tagId);
  r.Get("op", out.op);
  GetRaw(r, "value", out.value);
  return r.Finish();
}

Json ToJson(const SequenceScale& v) {
  Json j = Json::object();
  Always(j, "inMin", v.inMin);
  Always(j, "inMax", v.inMax);
  Always(j, "outMin", v.outMin);
  Always(j, "outMax", v.outMax);
  IfSet(j, "clamp", v.clamp);
  IfSet(j, "round", v.round);
  return j;
}

Status FromJson(const Json& j, std::string path, SequenceScale& out) {
  ObjectReader r(j, std::move(path));
  r.Get("inMin", out.inMin);
  r.Get("inMax", out.inMax);
  r.Get("outMin", out.outMin);
  r.Get("outMax", out.outMax);
  r.Get("clamp", out.clamp);
  r.Get("round", out.round);
  return r.Finish();
}

Json ToJson(const SequenceValue& v) {
  Json j = Json::object();
  Always(j, "from", v.from);
  IfSet(j, "constant", v.constant);
  IfSet(j, "tagId", v.tagId);
  IfSet(j, "scale", v.scale);
  return j;
}

Status FromJson(const Json& j, std::string path, SequenceValue& out) {
  ObjectReader r(j, std::move(path));
  r.Get("from", out.from);
  GetRaw(r, "constant", out.constant);
  r.Get("tagId", out.tagId);
  GetRecord(r, "scale", out.scale);
  return r.Finish();
}

Json ToJson(const SequenceStep& v) {
  Json j = Json::object();
  Always(j, "type", v.type);
  IfSet(j, "label", v.label);
  IfSet(j, "when", v.when);
  IfSet(j, "tagId", v.tagId);
  IfSet(j, "value", v.value);
  IfSet(j, "delayMs", v.delayMs);
  IfSet(j, "until", v.until);
  IfSet(j, "timeoutMs", v.timeoutMs);
  IfSet(j, "outcome", v.outcome);
  IfSet(j, "message", v.message);
  return j;
}

Status FromJson(const Json& j, std::string path, SequenceStep& out) {
  ObjectReader r(j, std::move(path));
  r.Get("type", out.type);
  r.Get("label", out.label);
  GetRecord(r, "when", out.when);
  r.Get("tagId", out.tagId);
  GetRecord(r, "value", out.value);
  r.Get("delayMs", out.delayMs);
  GetRecord(r, "until", out.until);
  r.Get("timeoutMs", out.timeoutMs);
  r.Get("outcome", out.outcome);
  r.Get("message", out.message);
  return r.Finish();
}

Json ToJson(const SequenceSchedule& v) {
  Json j = Json::object();
  IfSet(j, "everyMs", v.everyMs);
  IfSet(j, "at", v.at);
  IfSet(j, "days", v.days);
  IfSet(j, "monthDays", v.monthDays);
  IfSet(j, "dates", v.dates);
  IfSet(j, "value", v.value);
  return j;
}

Status FromJson(const Json& j, std::string path, SequenceSchedule& out) {
  ObjectReader r(j, std::move(path));
  r.Get("everyMs", out.everyMs);
  GetList(r, "at", out.at);
  GetList(r, "days", out.days);
  GetList(r, "monthDays", out.monthDays);
  GetList(r, "dates", out.dates);
  GetRaw(r, "value", out.value);
  return r.Finish();
}

Json ToJson(const Sequence& v) {
  Json j = Json::object();
  IfSet(j, "triggerTagId", v.triggerTagId);
  IfSet(j, "triggerOn", v.triggerOn);
  IfSet(j, "whenBusy", v.whenBusy);
  IfSet(j, "timeoutMs", v.timeoutMs);
  IfSet(j, "freshMs", v.freshMs);
  Always(j, "steps", v.steps);
  IfSet(j, "onFailure", v.onFailure);
  IfSet(j, "schedules", v.schedules);
  return j;
}

Status FromJson(const Json& j, std::string path, Sequence& out) {
  ObjectReader r(j, std::move(path));
  r.Get("triggerTagId", out.triggerTagId);
  r.Get("triggerOn", out.triggerOn);
  r.Get("whenBusy", out.whenBusy);
  r.Get("timeoutMs", out.timeoutMs);
  r.Get("freshMs", out.freshMs);
  GetList(r, "steps", out.steps);
  GetList(r, "onFailure", out.onFailure);
  GetList(r, "schedules", out.schedules);
  return r.Finish();
}

Json ToJson(const ScriptWrite& v) {
  Json j = Json::object();
  Always(j, "tagId", v.tagId);
  IfSet(j, "min", v.min);
  IfSet(j, "max", v.max);
  return j;
}

Status FromJson(const Json& j, std::string path, ScriptWrite& out) {
  ObjectReader r(j, std::move(path));
  r.Get("tagId", out.tagId);
  r.Get("min", out.min);
  r.Get("max", out.max);
  return r.Finish();
}

Json ToJson(const ScriptOutput& v) {
  Json j = Json::object();
  Always(j, "name", v.name);
  IfSet(j, "type", v.type);
  return j;
}

Status FromJson(const Json& j, std::string path, ScriptOutput& out) {
  ObjectReader r(j, std::move(path));
  r.Get("name", out.name);
  r.Get("type", out.type);
  return r.Finish();
}

Json ToJson(const Script& v) {
  Json j = Json::object();
  Always(j, "code", v.code);
  IfSet(j, "tags", v.tags);
  IfSet(j, "writes", v.writes);
  IfSet(j, "outputs", v.outputs);
  IfSet(j, "triggerTagId", v.triggerTagId);
  IfSet(j, "triggerOn", v.triggerOn);
  IfSet(j, "whenBusy", v.whenBusy);
  IfSet(j, "timeoutMs", v.timeoutMs);
  IfSet(j, "freshMs", v.freshMs);
  IfSet(j, "schedules", v.schedules);
  return j;
}

Status FromJson(const Json& j, std::string path, Script& out) {
  ObjectReader r(j, std::move(path));
  r.Get("code", out.code);
  GetMap(r, "tags", out.tags);
  GetList(r, "writes", out.writes);
  GetList(r, "outputs", out.outputs);
  r.Get("triggerTagId", out.triggerTagId);
  r.Get("triggerOn", out.triggerOn);
  r.Get("whenBusy", out.whenBusy);
  r.Get("timeoutMs", out.timeoutMs);
  r.Get("freshMs", out.freshMs);
  GetList(r, "schedules", out.schedules);
  return r.Finish();
}

}  // namespace tarveloquin::project
