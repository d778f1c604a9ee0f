// The io-tag file ("io-tag.json"): a flat list of devices and register tags that other tools (a
// register scanner, for one) write and the gateway both writes and reads. Addresses are the
// register numbers as sent on the wire.
//
// Export and reading are pure. ImportIoTag changes the project it is given in place, so the
// caller must own it; none of these functions takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "project/project.hpp"

namespace tarveloquin::iotag {

inline constexpr std::string_view kSchema = "tarveloquin.io-tag";
inline constexpr std::string_view kVersion = "1.0";
inline constexpr std::string_view kGenerator = "Veltrane";
inline constexpr std::string_view kAddressing = "zero-based-protocol-offset";

// A device of the file. All keys are always written.
struct IoTagDevice {
  std::string deviceId;  // identifier within the file, not a project identifier
  std::string name;
  std::string vendor;  // written empty by the gateway
  std::string model;   // written empty by the gateway
  std::string description;
  std::string protocol;
  // unitId, timeoutMs, then serialPort, baudRate, dataBits, stopBits and parity for
  // "modbus-rtu" and "modbus-ascii", or host and port for every other protocol.
  base::Json connection = base::Json::object();

  bool operator==(const IoTagDevice&) const = default;
};

// Scaling as other tools write it; read on import, never written by the gateway.
struct Scaling {
  double multiplier = 0;
  double divider = 0;
  double offset = 0;

  bool operator==(const Scaling&) const = default;
};

// A tag of the file.
struct IoTagEntry {
  std::string tagId;  // ignored on import
  std::string name;
  std::string description;
  std::string protocol;           // ignored on import
  std::string device;             // deviceId of the file device
  std::string registerType;       // "coil", "discrete-input", "input-register", "holding-register"
  std::int64_t functionCode = 0;  // ignored on import
  std::int64_t address = 0;
  std::int64_t quantity = 0;
  std::string dataType;  // written in capitals
  std::string byteOrder;
  std::optional<std::int64_t> bit;  // written if set (for "bit" tags)
  double scale = 0;
  double offset = 0;
  std::optional<Scaling> scaling;  // written if set
  std::string unit;
  std::int64_t pollInterval = 0;  // ms
  std::string readWrite;          // "R" from the gateway; ignored on import
  std::string group;              // written if set

  bool operator==(const IoTagEntry&) const = default;
};

struct IoTagFile {
  std::string schema;
  std::string version;
  std::string generator;
  std::string generatedAt;  // RFC 3339, UTC, whole seconds
  std::string addressing;   // ignored on reading
  std::vector<IoTagDevice> devices;
  std::vector<IoTagEntry> tags;

  bool operator==(const IoTagFile&) const = default;
};

// What an import did. `skipped` holds one message per entry left out and is written as [] when
// empty.
struct ImportResult {
  std::int64_t devices = 0;  // devices created
  std::int64_t tags = 0;     // tags added
  std::vector<std::string> skipped;

  bool operator==(const ImportResult&) const = default;
};

// The device identifier used in exported files: the trimmed name in lower case, runs of anything
// but a-z and 0-9 turned into one "-", no "-" at either end; "device" when nothing is left.
std::string Slug(std::string_view name);

// The io-tag document of a project: every device (disabled ones too), and every tag with a device
// of the project that is not calculated. Text addresses are not carried.
IoTagFile ExportIoTag(const project::Project& p, base::Time now);
IoTagFile ExportIoTag(const project::Project& p);  // now = the system clock

// Reads a file and brings it to version "1.0". Fails on text that is not JSON, another schema, a
// major version above 1, and values of the wrong type (naming the field).
base::Result<IoTagFile> MigrateIoTag(std::string_view bytes);

// Imports a file into `p`. With an empty `targetDeviceId`, file devices are matched to project
// devices by name (ignoring case) or created as Modbus devices; otherwise every entry goes to that
// device. Entries that cannot be imported are skipped with a message; only a file that fails
// MigrateIoTag fails the import, and then `p` is left as it was. Sets `updatedAt` to `now` (UTC);
// the project is not normalised.
base::Result<ImportResult> ImportIoTag(project::Project& p, std::string_view bytes,
                                       std::string_view targetDeviceId, base::Time now);
base::Result<ImportResult> ImportIoTag(project::Project& p, std::string_view bytes,
                                       std::string_view targetDeviceId);

base::Json ToJson(const IoTagDevice& v);
base::Json ToJson(const Scaling& v);
base::Json ToJson(const IoTagEntry& v);
base::Json ToJson(const IoTagFile& v);
base::Json ToJson(const ImportResult& v);
base::Status FromJson(const base::Json& j, std::string path, IoTagDevice& out);
base::Status FromJson(const base::Json& j, std::string path, Scaling& out);
base::Status FromJson(const base::Json& j, std::string path, IoTagEntry& out);
base::Status FromJson(const base::Json& j, std::string path, IoTagFile& out);

}  // namespace tarveloquin::iotag
