// Route messages: the JSON payload forms, topic expansion, the template step's rendering and the
// tag look-ups other packages share (served tags, value kinds).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "project/project.hpp"
#include "project/tag.hpp"
#include "tags/value.hpp"

namespace tarveloquin::routing {

inline constexpr std::string_view kContentJson = "application/json";
inline constexpr std::string_view kContentText = "text/plain";

// One message while it is built and passed through the post-steps.
struct Outbound {
  std::string topic;
  std::string payload;  // the payload bytes
  std::string contentType;
  base::Time at;                            // the message time
  std::string key;                          // what a debounce step tells messages apart by
  std::string device;                       // the name of the device the message speaks for
  std::shared_ptr<const project::Tag> tag;  // single-value messages and quality events only
  std::shared_ptr<const tags::Value> value;
};

// The payload time form: UTC, exactly three decimals, "Z" ("2024-03-05T14:07:09.120Z"); the zero
// time is "0001-01-01T00:00:00.000Z".
std::string Timestamp(base::Time t);
void AppendTimestamp(std::string& out, base::Time t);

// The payload JSON form: keys in ascending byte order, compact, < > & U+2028 U+2029 escaped.
// None when the value holds a NaN or an infinity: such a message is dropped.
std::optional<std::string> Encode(const base::Json& payload);

// The single-value payload of a tag's value.
base::Json SinglePayload(std::string_view deviceName, const project::Tag& tag,
                         const tags::Value& value);
// The same written straight in the payload form, appended to `out`: the bytes Encode makes of
// SinglePayload, without building the JSON value. False, with `out` as it was, when the value is
// a NaN or an infinity.
bool AppendSinglePayload(std::string& out, std::string_view deviceName, const project::Tag& tag,
                         const tags::Value& value);

// One tag's current value as a grouped or joined payload collects it.
struct Reading {
  std::string tagName;
  std::string deviceName;
  tags::Value value;
};

struct Collected {
  base::Json payload;
  base::Time at;     // newest source time of the usable values included, else `now`
  std::string name;  // joined payloads: the joined device name ("A+B")
};

// The grouped payload of one device; none when no value goes into "values".
std::optional<Collected> GroupedPayload(std::string_view deviceName,
                                        const std::vector<Reading>& readings, bool reportBadQuality,
                                        base::Time now);
// The joined payload over every reading's device; none when no value goes into "values".
std::optional<Collected> JoinedPayload(const std::vector<Reading>& readings, bool reportBadQuality,
                                       base::Time now);
// The batch payload: a JSON array of the payloads in order. A member that is not JSON (plain
// text from a template step) is embedded as a JSON string.
std::optional<std::string> BatchPayload(const std::vector<std::string>& payloads);

// A text made safe as one topic segment: Unicode white space trimmed from the ends, then each
// space, # & + / ? and backslash replaced by "_" (other white space inside stays).
std::string Sanitize(std::string_view text);

// The topic of a template for a tag (or none) of a device, every inserted name sanitised.
std::string Expand(std::string_view topicTemplate, std::string_view projectName,
                   const project::Tag* tag, std::string_view deviceName);
// The same, appended to `out`.
void AppendExpanded(std::string& out, std::string_view topicTemplate, std::string_view projectName,
                    const project::Tag* tag, std::string_view deviceName);

// A value in its text form: no value is empty, numbers in their shortest decimal form without
// exponent, NaN "NaN", infinities "+Inf" and "-Inf", texts as they are, booleans true / false.
std::string TextOf(const tags::AnyValue& v);

struct Rendered {
  std::string payload;
  std::string contentType;
};

// The result of a template step for a message of a route.
Rendered Render(std::string_view templateText, const Outbound& msg, std::string_view projectName,
                std::string_view routeName);

// "number", "bool" or "string".
std::string ValueKind(const project::Tag& tag);

// The tags a tag-serving destination serves: every enabled tag that an enabled route to it
// selects, once, in project order.
std::vector<adapter::TagInfo> ServedTags(const project::Project& p, std::string_view destinationId);

// The messages the first values of a design send a destination: for every enabled route to it,
// the enabled tags it selects (a tag two routes select counts twice).
std::size_t RoutedMessages(const project::Project& p, std::string_view destinationId);

// The name of the device of a tag's source device: "calculated" for the empty identifier, empty
// for an identifier that names no device.
std::string DeviceNameOf(const project::Project& p, std::string_view deviceId);

}  // namespace tarveloquin::routing
