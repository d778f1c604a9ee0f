// The records that cross between the generic parts of the gateway and the output packages:
// validation findings, routed messages, served tags and their updates, connection status, test
// results and traffic records.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "tags/value.hpp"

namespace tarveloquin::adapter {

inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelWarning = "warning";

// One finding of a validation.
struct Issue {
  std::string level;  // "error" or "warning"
  std::string scope;  // "project", "device", "converter", "poll group", "tag", "localApi",
                      // "destination", "settings", "route", "alarm"
  std::string id;     // left out when empty
  std::string name;   // left out when empty
  std::string field;  // JSON path of the offending setting; left out when empty
  std::string message;

  bool operator==(const Issue&) const = default;
};

inline constexpr std::string_view kContentTypeJson = "application/json";

// One routed message handed to a destination; also the record a store-and-forward buffer keeps.
// The payload travels as the bytes its producer wrote: destinations send them as they are, so a
// number, a repeated key or any other spelling reaches the peer unchanged.
struct Message {
  std::string routeId;  // alarm events use "alarm:" and the alarm's identifier
  std::string topic;
  std::string payload;      // the payload bytes; one JSON document under "application/json"
  std::string contentType;  // left out when empty
  base::Time time;
  std::map<std::string, std::string> meta;  // marks set by routing; left out when empty

  bool operator==(const Message&) const = default;
};

// A tag served by a tag server or open to writes from a destination.
struct TagInfo {
  std::string id;
  std::string name;
  std::string device;       // the device's name
  std::string group;        // left out when empty
  std::string description;  // left out when empty
  std::string unit;         // left out when empty
  std::string dataType;
  bool writable = false;  // left out when false

  bool operator==(const TagInfo&) const = default;
};

// One new value of a served tag (not serialised).
struct TagUpdate {
  std::string tagId;
  base::Json value;
  tags::Quality quality;
  std::string error;
  base::Time sourceTimestamp;
  base::Time gatewayTimestamp;
};

inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";

// Connection state of a destination.
struct Status {
  std::string state;      // "disconnected", "connecting", "connected", "error"
  std::string lastError;  // left out when empty
  base::Time since;       // when the state began

  bool operator==(const Status&) const = default;
};

// Outcome of a connection test.
struct TestResult {
  bool ok = false;
  std::string message;
  double durationMs = 0;

  bool operator==(const TestResult&) const = default;
};

// One record of outgoing traffic for the traffic monitor.
struct TrafficEvent {
  base::Time time;
  std::string protocol;     // "http", "mqtt", "bacnet" …
  std::string destination;  // the destination's name
  std::string action;       // an HTTP method, "publish" …
  std::string target;       // URL, topic, table, tag
  std::int64_t qos = 0;
  std::int64_t bytes = 0;
  std::int64_t httpStatus = 0;  // left out when 0
  double durationMs = 0;
  std::string status;  // "ok" or "error"
  std::string note;    // left out when empty

  bool operator==(const TrafficEvent&) const = default;
};

base::Json ToJson(const Issue& v);
base::Json ToJson(const TagInfo& v);
base::Json ToJson(const Status& v);
base::Json ToJson(const TestResult& v);
base::Json ToJson(const TrafficEvent& v);

// A message as the store-and-forward buffer keeps it: one JSON object with "routeId", "topic",
// "payload", "contentType" (left out when empty), "time" and "meta" (left out when empty). A JSON
// payload is embedded as its bytes stand; any other payload (and bytes that are not one JSON
// document) as a JSON string.
std::string MessageRecord(const Message& m);
// Reads a record back, also one written before payloads travelled as bytes (the payload is then
// the JSON our writer made of it). `path` names the record in errors.
base::Status ReadMessageRecord(std::string_view data, std::string path, Message& out);

}  // namespace tarveloquin::adapter
