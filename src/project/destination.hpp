// Destinations: the outputs of a project, each with its kind's own settings and a disk buffer.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::project {

// The disk buffer of a destination; all keys are always written.
struct StoreForward {
  bool enabled = false;
  std::int64_t maxSizeMb = 0;
  std::int64_t maxRecords = 0;  // 0 or less: no count limit
  std::int64_t maxAgeMinutes = 0;
  std::int64_t replayPerSec = 0;
  std::string overflow;  // "drop-oldest", "stop-buffering", "alarm"

  bool operator==(const StoreForward&) const = default;
};

// The buffer defaults, set as one block by normalisation (which keeps `enabled` as it was).
inline const StoreForward kDefaultStoreForward{
    .enabled = false,
    .maxSizeMb = 50,
    .maxRecords = 0,
    .maxAgeMinutes = 1440,
    .replayPerSec = 50,
    .overflow = "drop-oldest",
};

struct Destination {
  // Also names the destination's disk buffer folder; whoever turns it into a path checks it with
  // base::SafePathComponent first.
  std::string id;
  std::string name;
  std::string type;  // "http", "mqtt", "sql", "websocket", "opcua", "modbus-server", "bacnet"
  bool enabled = false;
  // The kind's own settings, kept as read (key order included) and written back as they are;
  // null when the document had none. Credentials never stand here.
  base::JsonBox config;
  StoreForward storeForward;

  bool operator==(const Destination&) const = default;
};

base::Json ToJson(const StoreForward& v);
base::Json ToJson(const Destination& v);
base::Status FromJson(const base::Json& j, std::string path, StoreForward& out);
base::Status FromJson(const base::Json& j, std::string path, Destination& out);

}  // namespace tarveloquin::project
