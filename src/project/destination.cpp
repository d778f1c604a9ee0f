#include "project/destination.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const StoreForward& v) {
  Json j = Json::object();
  Always(j, "enabled", v.enabled);
  Always(j, "maxSizeMb", v.maxSizeMb);
  Always(j, "maxRecords", v.maxRecords);
  Always(j, "maxAgeMinutes", v.maxAgeMinutes);
  Always(j, "replayPerSec", v.replayPerSec);
  Always(j, "overflow", v.overflow);
  return j;
}

Status FromJson(const Json& j, std::string path, StoreForward& out) {
  ObjectReader r(j, std::move(path));
  r.Get("enabled", out.enabled);
  r.Get("maxSizeMb", out.maxSizeMb);
  r.Get("maxRecords", out.maxRecords);
  r.Get("maxAgeMinutes", out.maxAgeMinutes);
  r.Get("replayPerSec", out.replayPerSec);
  r.Get("overflow", out.overflow);
  return r.Finish();
}

Json ToJson(const Destination& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "type", v.type);
  Always(j, "enabled", v.enabled);
  Always(j, "config", v.config);
  Always(j, "storeForward", v.storeForward);
  return j;
}

Status FromJson(const Json& j, std::string path, Destination& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("type", out.type);
  r.Get("enabled", out.enabled);
  GetRaw(r, "config", out.config);
  GetRecord(r, "storeForward", out.storeForward);
  return r.Finish();
}

}  // namespace tarveloquin::project
