// The "bacnet" destination's settings and the object assignment of its served tags: reading the
// settings over the defaults, checking them, the engineering-unit codes of unit texts, and which
// object (type, instance, units) each served tag gets. Resolve is also what the management API
// shows for a project being edited.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::protocols::bacnetdevice {

inline constexpr std::string_view kDefaultHost = "0.0.0.0";
inline constexpr std::int64_t kDefaultPort = 47808;
inline constexpr std::uint32_t kDefaultDeviceInstance = 260001;
inline constexpr std::string_view kDefaultDeviceName = "Veltrane";
inline constexpr std::string_view kDefaultVendorName = "Tarveloquin";
inline constexpr std::string_view kDefaultModelName = "Veltrane";
// The descriptor's version, also the Device object's firmware and software revision.
inline constexpr std::string_view kVersion = "1.0.0";

// The highest instance number that may be assigned; 4194303 is the standard's wildcard.
inline constexpr std::uint32_t kMaxInstance = 4194302;
inline constexpr std::uint32_t kWildcardInstance = 4194303;
inline constexpr std::uint16_t kDeviceType = 8;
// Engineering units "no-units".
inline constexpr std::uint32_t kNoUnits = 95;

// The object types a tag can be served as.
inline constexpr std::string_view kAnalogInput = "analog-input";
inline constexpr std::string_view kAnalogValue = "analog-value";
inline constexpr std::string_view kBinaryInput = "binary-input";
inline constexpr std::string_view kBinaryValue = "binary-value";
inline constexpr std::string_view kCharacterStringValue = "characterstring-value";

// One entry of the object map: the user's choice for one tag.
struct ObjectConfig {
  std::string type;
  std::optional<std::uint32_t> instance;  // absent: an automatic instance
  std::optional<std::uint32_t> units;     // absent: the code of the tag's unit

  bool operator==(const ObjectConfig&) const = default;
};

struct Config {
  std::string host = std::string(kDefaultHost);  // trimmed
  std::int64_t port = kDefaultPort;
  std::uint32_t deviceInstance = kDefaultDeviceInstance;
  std::string deviceName = std::string(kDefaultDeviceName);  // never empty after Parse
  std::uint32_t vendorId = 0;
  std::string vendorName = std::string(kDefaultVendorName);
  std::string modelName = std::string(kDefaultModelName);
  std::string description;
  std::string location;
  bool announce = true;
  std::map<std::string, ObjectConfig> objects;  // by tag id
};

// What Resolve gives one served tag.
struct Assignment {
  std::string tagId;
  std::string type;  // the object type in force
  std::uint32_t instance = 0;
  std::uint32_t units = kNoUnits;
  std::string suggested;             // the type proposed for the tag's data type
  std::vector<std::string> allowed;  // the types that suit the tag's data type
  std::string note;                  // why the configured type was not used; left out when empty

  bool operator==(const Assignment&) const = default;
};

// {"tagId", "type", "instance", "units", "suggested", "allowed", "note" (when not empty)}.
base::Json ToJson(const Assignment& a);

// Reads a configuration over the defaults (null gives the defaults). A configuration that does not
// decode fails with adapter::ConfigDecodeError.
base::Result<Config> Parse(const base::Json& raw);
// Reads only the object map of a configuration, over `into` (the management API decodes every
// destination with one identifier over the same record).
base::Status ParseObjects(const base::Json& raw, std::map<std::string, ObjectConfig>& into);

// The findings on a configuration that reads: the settings in a fixed order, then the object map
// sorted by tag identifier.
std::vector<adapter::Issue> Check(const Config& cfg);
// The validator: Parse, then Check.
std::vector<adapter::Issue> Validate(const base::Json& raw);

// One assignment per tag, in the tags' order. Configured instances that are valid and free win
// over automatic ones whatever the order; automatic instances count from 1 per object type.
std::vector<Assignment> Resolve(const std::vector<adapter::TagInfo>& tags,
                                const std::map<std::string, ObjectConfig>& objects);

// The engineering-units code of a unit text (trimmed, letter case ignored); 95 when not listed.
std::uint32_t UnitCode(std::string_view unit);

// The type code of one of the five served type names.
std::optional<std::uint16_t> ObjectTypeCode(std::string_view name);
// The name of a served type code, "device" for 8, any other code in decimal.
std::string TypeName(std::uint16_t type);

// "host:port", the host in brackets when it holds a colon.
std::string ListenAddress(const Config& cfg);

// True when `host` is an IPv6 address. The device serves over IPv4 only: serving refuses such a
// host without looking it up, and Check reports it.
bool IsIpv6Address(const std::string& host);

}  // namespace tarveloquin::protocols::bacnetdevice
