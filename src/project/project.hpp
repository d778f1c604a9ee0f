// The project document: everything the gateway does, as one JSON document with the format word
// "tarveloquin-gateway-project". Records are plain values; whoever holds a project owns it.
//
// Reading keeps the rules of the document: keys match exactly, keys nobody knows are ignored,
// absent keys leave zero values, and a value of the wrong type fails with the field's path.
// Writing follows each key's rule: "always" keys are written whatever they hold (an absent list as
// null, an empty one as []), "if set" keys are left out when empty, zero or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "project/alarm.hpp"
#include "project/converter.hpp"
#include "project/destination.hpp"
#include "project/device.hpp"
#include "project/list.hpp"
#include "project/route.hpp"
#include "project/tag.hpp"

namespace tarveloquin::project {

inline constexpr std::string_view kFormat = "tarveloquin-gateway-project";
inline constexpr std::int64_t kVersion = 1;

struct Settings {
  std::int64_t staleAfterIntervals = 0;
  bool trafficDiagnostics = false;
  std::string logLevel;           // "debug", "info", "warning", "error"
  std::int64_t logMaxSizeMb = 0;  // written if set; 0 keeps the runtime's own setting
  std::int64_t logFiles = 0;      // written if set

  bool operator==(const Settings&) const = default;
};

struct PollGroup {
  std::string id;
  std::string name;
  std::int64_t intervalMs = 0;  // 0 or less: the group gives no interval

  bool operator==(const PollGroup&) const = default;
};

struct LocalAPIHTTP {
  std::string listen;  // host and port; "127.0.0.1:8090" when blank
  bool requireToken = false;
  bool allowRead = false;
  List<std::string> writeDevices;  // devices whose tags applications may write

  bool operator==(const LocalAPIHTTP&) const = default;
};

struct LocalAPI {
  LocalAPIHTTP http;

  bool operator==(const LocalAPI&) const = default;
};

struct Project {
  std::string format;
  std::int64_t version = 0;
  std::string id;
  std::string name;
  std::string description;
  base::Time createdAt;
  base::Time updatedAt;
  List<Device> devices;
  List<PollGroup> pollGroups;
  List<Tag> tags;
  List<Destination> destinations;
  List<Converter> converters;  // null when the project has none and nothing set it
  List<Route> routes;
  List<Alarm> alarms;
  Settings settings;
  std::optional<LocalAPI> localApi;  // absent: no local API

  bool operator==(const Project&) const = default;
};

// A new project: a new identifier, the given name, both times now (UTC), the default poll
// groups, empty lists (written as []) of devices, tags, destinations, routes and alarms, no
// converters (written as null), no local API, and settings 3 / true / "info".
Project New(std::string name);
Project New(std::string name, base::Time now);

// The three default poll groups, each with a new identifier: "Fast" 500 ms, "Normal" 1000 ms,
// "Slow" 10000 ms.
List<PollGroup> DefaultPollGroups();

// Reads a project document. Fails on text that is not JSON, a document that is not an object,
// or a value of the wrong type, naming the field ("devices[2].port").
base::Result<Project> Parse(std::string_view text);

// The document as JSON text: compact with indent < 0, else `indent` spaces per level. The
// characters < > & in texts are escaped as \u003c \u003e \u0026.
std::string Marshal(const Project& p, int indent = -1);

base::Json ToJson(const Settings& v);
base::Json ToJson(const PollGroup& v);
base::Json ToJson(const LocalAPIHTTP& v);
base::Json ToJson(const LocalAPI& v);
base::Json ToJson(const Project& v);
base::Status FromJson(const base::Json& j, std::string path, Settings& out);
base::Status FromJson(const base::Json& j, std::string path, PollGroup& out);
base::Status FromJson(const base::Json& j, std::string path, LocalAPIHTTP& out);
base::Status FromJson(const base::Json& j, std::string path, LocalAPI& out);
base::Status FromJson(const base::Json& j, std::string path, Project& out);

}  // namespace tarveloquin::project
