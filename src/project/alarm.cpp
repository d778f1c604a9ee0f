#include "project/alarm.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const Alarm& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "enabled", v.enabled);
  Always(j, "type", v.type);
  IfSet(j, "tagId", v.tagId);
  Always(j, "limit", v.limit);
  IfSet(j, "text", v.text);
  Always(j, "deadband", v.deadband);
  IfSet(j, "expression", v.expression);
  Always(j, "onDelayMs", v.onDelayMs);
  Always(j, "offDelayMs", v.offDelayMs);
  Always(j, "severity", v.severity);
  Always(j, "message", v.message);
  Always(j, "requireAck", v.requireAck);
  Always(j, "destinationIds", v.destinationIds);
  Always(j, "topic", v.topic);
  return j;
}

Status FromJson(const Json& j, std::string path, Alarm& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("enabled", out.enabled);
  r.Get("type", out.type);
  r.Get("tagId", out.tagId);
  r.Get("limit", out.limit);
  r.Get("text", out.text);
  r.Get("deadband", out.deadband);
  r.Get("expression", out.expression);
  r.Get("onDelayMs", out.onDelayMs);
  r.Get("offDelayMs", out.offDelayMs);
  r.Get("severity", out.severity);
  r.Get("message", out.message);
  r.Get("requireAck", out.requireAck);
  GetList(r, "destinationIds", out.destinationIds);
  r.Get("topic", out.topic);
  return r.Finish();
}

}  // namespace tarveloquin::project
