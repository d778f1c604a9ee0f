// How a source kind or destination kind describes itself to the configuration UI: its title, what
// it can do and the fields of its configuration form. The package that registers a kind owns the
// content of its descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarveloquin::adapter {

inline constexpr std::string_view kKindSource = "source";
inline constexpr std::string_view kKindDestination = "destination";
inline constexpr std::string_view kModelMessage = "message";  // routed messages through Send
inline constexpr std::string_view kModelServer = "server";    // serves tags itself (TagServer)

// All six flags are always written.
struct Capabilities {
  bool connect = false;
  bool discover = false;
  bool read = false;
  bool write = false;
  bool subscribe = false;
  bool publish = false;

  bool operator==(const Capabilities&) const = default;
};

// One field of a configuration form.
struct Field {
  std::string key;  // dotted path inside the configuration: "limits.timeoutMs"
  std::string label;
  std::string type;       // "string", "number", "boolean", "select", "secret", "text", "json",
                          // "keyvalue", "objectmap"; a "secret" names a credential-store field
  bool required = false;  // left out when false
  std::optional<base::Json> defaultValue;  // "default", left out when absent
  std::vector<std::string> options;        // left out when empty
  std::string help;                        // left out when empty
  std::string group;                       // left out when empty
  std::string showIf;  // "transport=rtu|ascii", "dialect!=sqlite"; left out when empty

  bool operator==(const Field&) const = default;
};

// A number field of a driver's form, with its default (none when absent) and its group.
Field NumberField(std::string key, std::string label, std::optional<base::Json> value,
                  std::string group = {}, bool required = false);

struct Descriptor {
  std::string name;  // protocol id of a source or type of a destination; the registry key
  std::string title;
  std::string version;  // every kind registers "1.0.0"
  std::string kind;     // "source" or "destination", set by the registry
  std::string description;
  Capabilities capabilities;
  std::vector<Field> configSchema;  // in form order; written [] when empty
  std::string model;  // "message" or "server" for destinations, empty for sources; always written

  bool operator==(const Descriptor&) const = default;
};

// The keys of the "secret" fields, in schema order.
std::vector<std::string> SecretKeys(const Descriptor& d);

base::Json ToJson(const Capabilities& c);
base::Json ToJson(const Field& f);
base::Json ToJson(const Descriptor& d);

}  // namespace tarveloquin::adapter
