// A Sparkplug B payload with its metrics and their properties, as decoded from a birth, data or
// death message or as built for a command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "protocols/sparkplug/topic.hpp"
#include "protocols/sparkplug/value.hpp"

namespace tarveloquin::protocols::sparkplug {

// One property of a metric's flat property set. `value` is none for a null property.
struct Property {
  std::string key;
  DataType type = DataType::kUnknown;
  Value value;

  friend bool operator==(const Property&, const Property&) = default;
};

struct Metric {
  std::string name;  // empty when the metric is sent by alias only
  std::uint64_t alias = 0;
  bool hasAlias = false;
  base::Time timestamp;  // decoded in the local zone
  bool hasTimestamp = false;
  DataType type = DataType::kUnknown;
  bool isHistorical = false;
  bool isTransient = false;
  bool isNull = false;
  Value value;
  // Why the value field sent could not be read as the metric's type ("the value sent, 2.5, does
  // not fit Int32"); `value` is then none. Empty otherwise. Never encoded.
  std::string valueError;
  std::vector<Property> properties;

  friend bool operator==(const Metric&, const Metric&) = default;
};

// A decoded payload shares no memory with the bytes it was read from.
struct Payload {
  base::Time timestamp;  // decoded in the local zone
  bool hasTimestamp = false;
  std::vector<Metric> metrics;  // in wire order
  std::uint64_t seq = 0;
  bool hasSeq = false;  // a present 0 differs from an absent one
  std::string uuid;     // empty when absent
  Bytes body;           // empty when absent
  // Metrics beyond the limit the decoder was given: counted, not decoded.
  std::size_t skippedMetrics = 0;

  friend bool operator==(const Payload&, const Payload&) = default;
};

}  // namespace tarveloquin::protocols::sparkplug
