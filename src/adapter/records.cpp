#include "adapter/records.hpp"

#include "project/codec.hpp"

namespace tarveloquin::adapter {

using base::Json;
using project::codec::Always;
using project::codec::IfSet;

Json ToJson(const Issue& v) {
  Json j = Json::object();
  Always(j, "level", v.level);
  Always(j, "scope", v.scope);
  IfSet(j, "id", v.id);
  IfSet(j, "name", v.name);
  IfSet(j, "field", v.field);
  Always(j, "message", v.message);
  return j;
}

Json ToJson(const Message& v) {
  Json j = Json::object();
  Always(j, "routeId", v.routeId);
  Always(j, "topic", v.topic);
  j["payload"] = v.payload;
  IfSet(j, "contentType", v.contentType);
  Always(j, "time", v.time);
  IfSet(j, "meta", v.meta);
  return j;
}

base::Status FromJson(const Json& j, std::string path, Message& out) {
  if (!j.is_object()) {
    return base::Failf("{} must be an object, not {}", base::Quote(path), base::JsonTypeName(j));
  }
  base::ObjectReader r(j, std::move(path));
  r.Get("routeId", out.routeId);
  r.Get("topic", out.topic);
  project::codec::GetRaw(r, "payload", out.payload);
  r.Get("contentType", out.contentType);
  project::codec::GetTime(r, "time", out.time);
  project::codec::GetMap(r, "meta", out.meta);
  return r.Finish();
}

Json ToJson(const TagInfo& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "device", v.device);
  IfSet(j, "group", v.group);
  IfSet(j, "description", v.description);
  IfSet(j, "unit", v.unit);
  Always(j, "dataType", v.dataType);
  IfSet(j, "writable", v.writable);
  return j;
}

Json ToJson(const Status& v) {
  Json j = Json::object();
  Always(j, "state", v.state);
  IfSet(j, "lastError", v.lastError);
  Always(j, "since", v.since);
  return j;
}

Json ToJson(const TestResult& v) {
  Json j = Json::object();
  j["ok"] = v.ok;
  j["message"] = v.message;
  j["durationMs"] = v.durationMs;
  return j;
}

Json ToJson(const TrafficEvent& v) {
  Json j = Json::object();
  Always(j, "time", v.time);
  Always(j, "protocol", v.protocol);
  Always(j, "destination", v.destination);
  Always(j, "action", v.action);
  Always(j, "target", v.target);
  Always(j, "qos", v.qos);
  Always(j, "bytes", v.bytes);
  IfSet(j, "httpStatus", v.httpStatus);
  j["durationMs"] = v.durationMs;
  Always(j, "status", v.status);
  IfSet(j, "note", v.note);
  return j;
}

}  // namespace tarveloquin::adapter
