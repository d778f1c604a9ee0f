#include "project/project.hpp"

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/uuid.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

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

constexpr auto kSettingsFields = std::tuple{
    record::Always("staleAfterIntervals", &Settings::staleAfterIntervals),
    record::Always("trafficDiagnostics", &Settings::trafficDiagnostics),
    record::Always("logLevel", &Settings::logLevel),
    record::IfSet("logMaxSizeMb", &Settings::logMaxSizeMb),
    record::IfSet("logFiles", &Settings::logFiles),
};

Json ToJson(const Settings& v) { return record::Write(v, kSettingsFields); }

Status FromJson(const Json& j, std::string path, Settings& out) {
  return record::Read(j, std::move(path), out, kSettingsFields);
}

constexpr auto kPollGroupFields = std::tuple{
    record::Always("id", &PollGroup::id),
    record::Always("name", &PollGroup::name),
    record::Always("intervalMs", &PollGroup::intervalMs),
};

Json ToJson(const PollGroup& v) { return record::Write(v, kPollGroupFields); }

Status FromJson(const Json& j, std::string path, PollGroup& out) {
  return record::Read(j, std::move(path), out, kPollGroupFields);
}

constexpr auto kLocalAPIHTTPFields = std::tuple{
    record::Always("listen", &LocalAPIHTTP::listen),
    record::Always("requireToken", &LocalAPIHTTP::requireToken),
    record::Always("allowRead", &LocalAPIHTTP::allowRead),
    record::Always("writeDevices", &LocalAPIHTTP::writeDevices),
};

Json ToJson(const LocalAPIHTTP& v) { return record::Write(v, kLocalAPIHTTPFields); }

Status FromJson(const Json& j, std::string path, LocalAPIHTTP& out) {
  return record::Read(j, std::move(path), out, kLocalAPIHTTPFields);
}

constexpr auto kLocalAPIFields = std::tuple{
    record::Always("http", &LocalAPI::http),
};

Json ToJson(const LocalAPI& v) { return record::Write(v, kLocalAPIFields); }

Status FromJson(const Json& j, std::string path, LocalAPI& out) {
  return record::Read(j, std::move(path), out, kLocalAPIFields);
}

constexpr auto kProjectFields = std::tuple{
    record::Always("format", &Project::format),
    record::Always("version", &Project::version),
    record::Always("id", &Project::id),
    record::Always("name", &Project::name),
    record::Always("description", &Project::description),
    record::Always("createdAt", &Project::createdAt),
    record::Always("updatedAt", &Project::updatedAt),
    record::Always("devices", &Project::devices),
    record::Always("pollGroups", &Project::pollGroups),
    record::Always("tags", &Project::tags),
    record::Always("destinations", &Project::destinations),
    record::Always("converters", &Project::converters),
    record::Always("routes", &Project::routes),
    record::Always("alarms", &Project::alarms),
    record::Always("settings", &Project::settings),
    record::IfSet("localApi", &Project::localApi),
};

Json ToJson(const Project& v) { return record::Write(v, kProjectFields); }

Status FromJson(const Json& j, std::string path, Project& out) {
  return record::Read(j, std::move(path), out, kProjectFields);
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
