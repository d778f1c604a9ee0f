// Tags: the data points of a project, with their addresses and transform chains.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

// Where a tag's value is read. Register addressing (the Modbus protocols) uses registerType,
// address and quantity; every other protocol uses the text address in path.
struct Source {
  std::string deviceId;       // empty for calculated tags
  std::string registerType;   // "coil", "discrete", "input", "holding"; empty otherwise
  std::int64_t address = 0;   // zero-based register or coil number as sent on the wire
  std::int64_t quantity = 0;  // 16-bit registers the value occupies
  std::string path;           // written if set

  bool operator==(const Source&) const = default;
};

// One step of a tag's transform chain.
struct Transform {
  std::string type;           // "clamp", "round", "invert", "map", "convert"
  std::optional<double> min;  // clamp; absent and 0 differ
  std::optional<double> max;
  std::int64_t decimals = 0;                   // round
  std::string from;                            // convert: unit of the incoming value
  std::string to;                              // convert: unit of the result
  std::map<std::string, std::string> mapping;  // map: raw value as text to result
  std::string defaultValue;                    // key "default": map result when no entry matches

  bool operator==(const Transform&) const = default;
};

// One data point. Its identifier's key is "tagId", not "id".
struct Tag {
  std::string tagId;
  std::string name;
  std::string description;
  std::string group;
  bool enabled = false;
  Source source;
  std::string dataType;
  std::string byteOrder;
  std::int64_t bit = 0;
  double scale = 0;
  double offset = 0;
  std::string unit;
  std::string pollGroupId;
  std::int64_t pollIntervalMs = 0;
  List<Transform> transforms;
  std::string expression;  // written if set
  bool trend = false;
  std::string access;  // written if set: "r" (also when empty), "rw", "w"

  // A tag with an expression is calculated: no device behind it, never written.
  bool Calculated() const { return !expression.empty(); }
  // Access exactly "rw" or "w", and not calculated.
  bool Writable() const { return (access == "rw" || access == "w") && !Calculated(); }

  bool operator==(const Tag&) const = default;
};

base::Json ToJson(const Source& s);
base::Json ToJson(const Transform& t);
base::Json ToJson(const Tag& t);
base::Status FromJson(const base::Json& j, std::string path, Source& out);
base::Status FromJson(const base::Json& j, std::string path, Transform& out);
base::Status FromJson(const base::Json& j, std::string path, Tag& out);

}  // namespace tarveloquin::project
