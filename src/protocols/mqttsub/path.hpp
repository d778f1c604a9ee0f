// Tag addresses of the "mqtt-in" source: the topic a tag's value arrives on and, for a JSON
// payload, the field that holds it ("meter/data|a.b"). And the fixed part of a topic filter, which
// tag topics and command topics may be written relative to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::mqttsub {

inline constexpr std::string_view kProtocol = "mqtt-in";

struct Path {
  std::string topic;
  std::string field;  // a dotted path into a JSON object; empty: the whole payload

  // The topic, or the topic, "|" and the field: the tag's key in the driver.
  std::string String() const { return field.empty() ? topic : topic + "|" + field; }
  bool operator==(const Path&) const = default;
};

// Reads a tag's address: trimmed, cut at the first "|" into topic and field (each trimmed). The
// topic must be one topic (no wildcards, no blanks or NUL, below 65536 bytes); the field has no
// blanks and no "|".
base::Result<Path> ParsePath(std::string_view text);

// The levels of the filter before the first one holding "+" or "#", joined by "/" with a "/"
// after them; empty when the first level already holds a wildcard. "cmd/#" gives "cmd/",
// "plant/+/temp" "plant/", "#" "", and "a/b" "a/b/".
std::string FixedPrefix(std::string_view filter);

}  // namespace tarveloquin::protocols::mqttsub
