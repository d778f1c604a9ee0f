#include "project/project.hpp"

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Project New(std::string name) { return New(std::move(name), base::SystemClock().Now()); }

Project New(std::string name, base::Time now) {
  Project p;
  p.format = std::string(kFormat);
  p.version = kVersion;
  p.id = base::NewUuid();
  p.name = std::move(name);
  p.createdAt = now.Utc();
  p.updatedAt = now.Utc();
  p.devices = List<Device>::Empty();
  p.pollGroups = DefaultPollGroups();
  p.tags = List<Tag>::Empty();
  p.destinations = List<Destination>::Empty();
  p.routes = List<Route>::Empty();
  p.alarms = List<Alarm>::Empty();
  p.settings.staleAfterIntervals = 3;
  p.settings.trafficDiagnostics = true;
  p.settings.logLevel = "info";
  return p;
}

List<PollGroup> DefaultPollGroups() {
  return List<PollGroup>{
      PollGroup{base::NewUuid(), "Fast", 500},
      PollGroup{base::NewUuid(), "Normal", 1000},
      PollGroup{base::NewUuid(), "Slow", 10000},
  };
}

Json ToJson(const Settings& v) {
  Json j = Json::object();
  Always(j, "staleAfterIntervals", v.staleAfterIntervals);
  Always(j, "trafficDiagnostics", v.trafficDiagnostics);
  Always(j, "logLevel", v.logLevel);
  IfSet(j, "logMaxSizeMb", v.logMaxSizeMb);
  IfSet(j, "logFiles", v.logFiles);
  return j;
}

Status FromJson(const Json& j, std::string path, Settings& out) {
  ObjectReader r(j, std::move(path));
  r.Get("staleAfterIntervals", out.staleAfterIntervals);
  r.Get("trafficDiagnostics", out.trafficDiagnostics);
  r.Get("logLevel", out.logLevel);
  r.Get("logMaxSizeMb", out.logMaxSizeMb);
  r.Get("logFiles", out.logFiles);
  return r.Finish();
}

Json ToJson(const PollGroup& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "intervalMs", v.intervalMs);
  return j;
}

Status FromJson(const Json& j, std::string path, PollGroup& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("intervalMs", out.intervalMs);
  return r.Finish();
}

Json ToJson(const LocalAPIHTTP& v) {
  Json j = Json::object();
  Always(j, "listen", v.listen);
  Always(j, "requireToken", v.requireToken);
  Always(j, "allowRead", v.allowRead);
  Always(j, "writeDevices", v.writeDevices);
  return j;
}

Status FromJson(const Json& j, std::string path, LocalAPIHTTP& out) {
  ObjectReader r(j, std::move(path));
  r.Get("listen", out.listen);
  r.Get("requireToken", out.requireToken);
  r.Get("allowRead", out.allowRead);
  GetList(r, "writeDevices", out.writeDevices);
  return r.Finish();
}

Json ToJson(const LocalAPI& v) {
  Json j = Json::object();
  Always(j, "http", v.http);
  return j;
}

Status FromJson(const Json& j, std::string path, LocalAPI& out) {
  ObjectReader r(j, std::move(path));
  GetRecord(r, "http", out.http);
  return r.Finish();
}

Json ToJson(const Project& v) {
  Json j = Json::object();
  Always(j, "format", v.format);
  Always(j, "version", v.version);
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "description", v.description);
  Always(j, "createdAt", v.createdAt);
  Always(j, "updatedAt", v.updatedAt);
  Always(j, "devices", v.devices);
  Always(j, "pollGroups", v.pollGroups);
  Always(j, "tags", v.tags);
  Always(j, "destinations", v.destinations);
  Always(j, "converters", v.converters);
  Always(j, "routes", v.routes);
  Always(j, "alarms", v.alarms);
  Always(j, "settings", v.settings);
  IfSet(j, "localApi", v.localApi);
  return j;
}

Status FromJson(const Json& j, std::string path, Project& out) {
  ObjectReader r(j, std::move(path));
  r.Get("format", out.format);
  r.Get("version", out.version);
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("description", out.description);
  GetTime(r, "createdAt", out.createdAt);
  GetTime(r, "updatedAt", out.updatedAt);
  GetList(r, "devices", out.devices);
  GetList(r, "pollGroups", out.pollGroups);
  GetList(r, "tags", out.tags);
  GetList(r, "destinations", out.destinations);
  GetList(r, "converters", out.converters);
  GetList(r, "routes", out.routes);
  GetList(r, "alarms", out.alarms);
  GetRecord(r, "settings", out.settings);
  GetRecord(r, "localApi", out.localApi);
  return r.Finish();
}

base::Result<Project> Parse(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  Project p;
  if (auto st = FromJson(*j, "", p); !st) return base::Fail(st.error());
  return p;
}

std::string Marshal(const Project& p, int indent) {
  base::JsonWriteOptions options;
  options.indent = indent;
  return base::WriteJson(ToJson(p), options);
}

}  // namespace tarveloquin::project
