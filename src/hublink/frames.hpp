// The hub link's wire format: every message either way is one JSON object {t, id, d}, written as
// one text message followed by a line feed. Records in `d` are written with their keys in a fixed
// order and read leniently: a `d` that is missing or does not decode leaves its record at zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::hublink {

struct Frame {
  std::string t;
  std::int64_t id = 0;  // left out when 0
  base::Json d;         // left out when null
};

// The frame's JSON object and a line feed.
std::string EncodeFrame(const Frame& frame);
// One message from the hub; nothing when it is not a JSON object with a text `t` (or none) and a
// whole-number `id` (or none). Keys are matched exactly.
std::optional<Frame> DecodeFrame(std::string_view message);

// Health figures; the optional ones are left out when unknown.
struct Health {
  std::optional<double> cpu, mem, disk;
  std::int64_t uptimeSec = 0;
};
base::Json HealthJson(const Health& h);

struct Hello {
  std::int64_t protocol = 1;
  std::string runtimeVersion;
  std::int64_t installedVersion = 0;
  bool autoAccept = false;
  std::string platform;
  std::string hostname;
  std::vector<std::string> features;
  Health health;
};
base::Json HelloJson(const Hello& h);

struct Sample {
  std::int64_t t = 0;  // Unix milliseconds
  std::optional<double> cpu, mem, disk;
  bool operator==(const Sample&) const = default;
};
base::Json SampleJson(const Sample& s);

struct LogLine {
  std::uint64_t id = 0;
  std::int64_t t = 0;  // Unix milliseconds
  std::string level;
  std::string m;
};
// {"lines": [...]}
base::Json LogLinesJson(const std::vector<LogLine>& lines);

// Requests from the hub.
struct Logs {
  std::string level;
  std::int64_t forSec = 0;
  std::int64_t tail = 0;
};
struct Watch {
  std::int64_t everyMs = 0;
  std::int64_t forSec = 0;
};
struct HistoryRequest {
  std::int64_t sinceSec = 0;
};
struct Nudge {
  std::string what;
};
struct TunnelRequest {
  std::string tunnel;
};

// Each decodes `d` whole or not at all.
Logs DecodeLogs(const base::Json& d);
Watch DecodeWatch(const base::Json& d);
HistoryRequest DecodeHistoryRequest(const base::Json& d);
Nudge DecodeNudge(const base::Json& d);
TunnelRequest DecodeTunnelRequest(const base::Json& d);

// Rank of a level word for the live log stream: "debug" 0, "info" 1, "warning" 2, "error" 3,
// compared exactly; any other word ranks as info.
int LevelRank(std::string_view level);

// A log message as the link carries it: at most 2000 bytes, never splitting a character, with
// "…" after a message that was cut.
std::string CutMessage(std::string_view message);

// Whether `url` may be dialled as the hub: wss anywhere, ws only to the loopback host. The error
// is the sentence the link reports.
base::Status CheckURL(std::string_view url);

}  // namespace tarveloquin::hublink
