#include "project/tag.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const Source& s) {
  Json j = Json::object();
  Always(j, "deviceId", s.deviceId);
  Always(j, "registerType", s.registerType);
  Always(j, "address", s.address);
  Always(j, "quantity", s.quantity);
  IfSet(j, "path", s.path);
  return j;
}

Status FromJson(const Json& j, std::string path, Source& out) {
  ObjectReader r(j, std::move(path));
  r.Get("deviceId", out.deviceId);
  r.Get("registerType", out.registerType);
  r.Get("address", out.address);
  r.Get("quantity", out.quantity);
  r.Get("path", out.path);
  return r.Finish();
}

Json ToJson(const Transform& t) {
  Json j = Json::object();
  Always(j, "type", t.type);
  IfSet(j, "min", t.min);
  IfSet(j, "max", t.max);
  IfSet(j, "decimals", t.decimals);
  IfSet(j, "from", t.from);
  IfSet(j, "to", t.to);
  IfSet(j, "mapping", t.mapping);
  IfSet(j, "default", t.defaultValue);
  return j;
}

Status FromJson(const Json& j, std::string path, Transform& out) {
  ObjectReader r(j, std::move(path));
  r.Get("type", out.type);
  r.Get("min", out.min);
  r.Get("max", out.max);
  r.Get("decimals", out.decimals);
  r.Get("from", out.from);
  r.Get("to", out.to);
  GetMap(r, "mapping", out.mapping);
  r.Get("default", out.defaultValue);
  return r.Finish();
}

Json ToJson(const Tag& t) {
  Json j = Json::object();
  Always(j, "tagId", t.tagId);
  Always(j, "name", t.name);
  Always(j, "description", t.description);
  Always(j, "group", t.group);
  Always(j, "enabled", t.enabled);
  Always(j, "source", t.source);
  Always(j, "dataType", t.dataType);
  Always(j, "byteOrder", t.byteOrder);
  Always(j, "bit", t.bit);
  Always(j, "scale", t.scale);
  Always(j, "offset", t.offset);
  Always(j, "unit", t.unit);
  Always(j, "pollGroupId", t.pollGroupId);
  Always(j, "pollIntervalMs", t.pollIntervalMs);
  Always(j, "transforms", t.transforms);
  IfSet(j, "expression", t.expression);
  Always(j, "trend", t.trend);
  IfSet(j, "access", t.access);
  return j;
}

Status FromJson(const Json& j, std::string path, Tag& out) {
  ObjectReader r(j, std::move(path));
  r.Get("tagId", out.tagId);
  r.Get("name", out.name);
  r.Get("description", out.description);
  r.Get("group", out.group);
  r.Get("enabled", out.enabled);
  GetRecord(r, "source", out.source);
  r.Get("dataType", out.dataType);
  r.Get("byteOrder", out.byteOrder);
  r.Get("bit", out.bit);
  r.Get("scale", out.scale);
  r.Get("offset", out.offset);
  r.Get("unit", out.unit);
  r.Get("pollGroupId", out.pollGroupId);
  r.Get("pollIntervalMs", out.pollIntervalMs);
  GetList(r, "transforms", out.transforms);
  r.Get("expression", out.expression);
  r.Get("trend", out.trend);
  r.Get("access", out.access);
  return r.Finish();
}

}  // namespace tarveloquin::project
