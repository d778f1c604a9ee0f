// Tags: the data points of a project, with their addresses and transform chains.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/shared_text.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

// Where a tag's value is read. Register addressing (the Modbus protocols) uses registerType,
// address and quantity; every other protocol uses the text address in path.
struct Source {
  base::SharedText deviceId;      // empty for calculated tags
  base::SharedText registerType;  // "coil", "discrete", "input", "holding"; empty otherwise
  std::int64_t address = 0;       // zero-based register or coil number as sent on the wire
  std::int64_t quantity = 0;      // 16-bit registers the value occupies
  base::SharedText path;          // written if set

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
//
// A project holds many tags whose texts repeat (data types, units, groups, devices, the names of
// identical machines) or stay empty: every text but the identifier is a shared text, one pointer
// wide, so a tag takes less than half the room it took with strings of its own.
struct Tag {
  std::string tagId;
  base::SharedText name;
  base::SharedText description;
  base::SharedText group;
  bool enabled = false;
  Source source;
  base::SharedText dataType;
  base::SharedText byteOrder;
  std::int64_t bit = 0;
  double scale = 0;
  double offset = 0;
  base::SharedText unit;
  base::SharedText pollGroupId;
  std::int64_t pollIntervalMs = 0;
  List<Transform> transforms;
  base::SharedText expression;  // written if set
  bool trend = false;
  base::SharedText access;  // written if set: "r" (also when empty), "rw", "w"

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
