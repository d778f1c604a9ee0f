#include "project/route.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const Selector& v) {
  Json j = Json::object();
  Always(j, "all", v.all);
  Always(j, "deviceIds", v.deviceIds);
  Always(j, "groups", v.groups);
  Always(j, "tagIds", v.tagIds);
  return j;
}

Status FromJson(const Json& j, std::string path, Selector& out) {
  ObjectReader r(j, std::move(path));
  r.Get("all", out.all);
  GetList(r, "deviceIds", out.deviceIds);
  GetList(r, "groups", out.groups);
  GetList(r, "tagIds", out.tagIds);
  return r.Finish();
}

Json ToJson(const Deadband& v) {
  Json j = Json::object();
  Always(j, "type", v.type);
  Always(j, "value", v.value);
  return j;
}

Status FromJson(const Json& j, std::string path, Deadband& out) {
  ObjectReader r(j, std::move(path));
  r.Get("type", out.type);
  r.Get("value", out.value);
  return r.Finish();
}

Json ToJson(const Condition& v) {
  Json j = Json::object();
  Always(j, "op", v.op);
  IfSet(j, "value", v.value);
  IfSet(j, "value2", v.value2);
  IfSet(j, "label", v.label);
  return j;
}

Status FromJson(const Json& j, std::string path, Condition& out) {
  ObjectReader r(j, std::move(path));
  r.Get("op", out.op);
  r.Get("value", out.value);
  r.Get("value2", out.value2);
  r.Get("label", out.label);
  return r.Finish();
}

Json ToJson(const Step& v) {
  Json j = Json::object();
  Always(j, "type", v.type);
  IfSet(j, "property", v.property);
  IfSet(j, "conditions", v.conditions);
  IfSet(j, "matchAll", v.matchAll);
  IfSet(j, "port", v.port);
  IfSet(j, "expression", v.expression);
  IfSet(j, "to", v.to);
  IfSet(j, "quietMs", v.quietMs);
  IfSet(j, "queue", v.queue);
  IfSet(j, "maxCount", v.maxCount);
  IfSet(j, "maxMs", v.maxMs);
  IfSet(j, "template", v.templateText);
  IfSet(j, "scope", v.scope);
  return j;
}

Status FromJson(const Json& j, std::string path, Step& out) {
  ObjectReader r(j, std::move(path));
  r.Get("type", out.type);
  r.Get("property", out.property);
  GetList(r, "conditions", out.conditions);
  r.Get("matchAll", out.matchAll);
  r.Get("port", out.port);
  r.Get("expression", out.expression);
  r.Get("to", out.to);
  r.Get("quietMs", out.quietMs);
  r.Get("queue", out.queue);
  r.Get("maxCount", out.maxCount);
  r.Get("maxMs", out.maxMs);
  r.Get("template", out.templateText);
  r.Get("scope", out.scope);
  return r.Finish();
}

Json ToJson(const Join& v) {
  Json j = Json::object();
  Always(j, "strategy", v.strategy);
  return j;
}

Status FromJson(const Json& j, std::string path, Join& out) {
  ObjectReader r(j, std::move(path));
  r.Get("strategy", out.strategy);
  return r.Finish();
}

Json ToJson(const Trigger& v) {
  Json j = Json::object();
  Always(j, "intervalMs", v.intervalMs);
  IfSet(j, "payload", v.payload);
  IfSet(j, "at", v.at);
  IfSet(j, "days", v.days);
  IfSet(j, "monthDays", v.monthDays);
  IfSet(j, "dates", v.dates);
  return j;
}

Status FromJson(const Json& j, std::string path, Trigger& out) {
  ObjectReader r(j, std::move(path));
  r.Get("intervalMs", out.intervalMs);
  r.Get("payload", out.payload);
  GetList(r, "at", out.at);
  GetList(r, "days", out.days);
  GetList(r, "monthDays", out.monthDays);
  GetList(r, "dates", out.dates);
  return r.Finish();
}

Json ToJson(const Route& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "enabled", v.enabled);
  Always(j, "destinationId", v.destinationId);
  Always(j, "selector", v.selector);
  Always(j, "publishMode", v.publishMode);
  Always(j, "periodMs", v.periodMs);
  Always(j, "heartbeatMs", v.heartbeatMs);
  Always(j, "deadband", v.deadband);
  Always(j, "payloadMode", v.payloadMode);
  Always(j, "topic", v.topic);
  Always(j, "reportBadQuality", v.reportBadQuality);
  IfSet(j, "steps", v.steps);
  IfSet(j, "join", v.join);
  IfSet(j, "trigger", v.trigger);
  return j;
}

Status FromJson(const Json& j, std::string path, Route& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("enabled", out.enabled);
  r.Get("destinationId", out.destinationId);
  GetRecord(r, "selector", out.selector);
  r.Get("publishMode", out.publishMode);
  r.Get("periodMs", out.periodMs);
  r.Get("heartbeatMs", out.heartbeatMs);
  GetRecord(r, "deadband", out.deadband);
  r.Get("payloadMode", out.payloadMode);
  r.Get("topic", out.topic);
  r.Get("reportBadQuality", out.reportBadQuality);
  GetList(r, "steps", out.steps);
  GetRecord(r, "join", out.join);
  GetRecord(r, "trigger", out.trigger);
  return r.Finish();
}

}  // namespace tarveloquin::project
