// Writes to device tags: the one way a value reaches a device, whoever asks for it. A write is
// checked against the running project, converted to the tag's kind, taken back through the tag's
// transforms, encoded into register words and handed to the driver of the tag's protocol. Every
// attempt, refused, failed or done, is recorded as a write event and logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "diag/ring.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"
#include "tags/value.hpp"

namespace tarveloquin::engine {

// A driver's answer may take this long; the caller's context can only shorten it.
inline constexpr base::Duration kWriteTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kWriteOk = "ok";
inline constexpr std::string_view kWriteRefusedStatus = "refused";
inline constexpr std::string_view kWriteFailed = "failed";

// One write attempt, as the writes ring keeps it and the management API serves it.
struct WriteEvent {
  std::uint64_t id = 0;  // drawn from the engine's counter, shared with the Modbus traffic records
  base::Time time;       // when the write began
  std::string tagId;     // as asked for
  std::string tag;       // the tag's name; empty when the tag is not in the run
  std::string device;    // the name of the tag's device; empty when there is none
  base::Json value;      // as the requester gave it, before any conversion
  std::vector<std::uint16_t> raw;  // the words encoded for the write; empty until encoded
  std::string source;              // the origin: "api", "pid", "mqtt-in", "<type>:<name>" ...
  std::string user;                // who asked, as the origin names them
  std::string status;              // "ok", "refused" or "failed"
  std::string error;               // the error's text of a refused or failed write
  double durationMs = 0;           // to the microsecond

  bool operator==(const WriteEvent&) const = default;
};

// {"id", "time", "tagId", "tag", "device", "value", "raw"?, "source", "user"?, "status", "error"?,
// "durationMs"}: the marked keys are left out when empty.
base::Json ToJson(const WriteEvent& e);

// The drivers of a run that take writes, by protocol id. The pointers belong to the run.
using WriterTable = std::map<std::string, sources::Writer*, std::less<>>;

// Enters every driver that writes (a Writer whose CanWrite holds) under each of its protocol ids,
// in order; a later driver with the same id replaces an earlier one.
WriterTable WritersOf(const std::vector<sources::Built>& built);

// The protocol ids of a writer table, in ascending order.
std::vector<std::string> WriterProtocols(const WriterTable& writers);

// The origins whose values the gateway computed itself (PID loops; sequences and scripts).
inline constexpr std::string_view kOriginPid = "pid";
inline constexpr std::string_view kOriginSequence = "sequence";

// What a write does with a fractional number for a tag whose values are whole. Every caller from
// outside (the management and local APIs, MQTT commands, the OPC UA server, mqtt-in) is refused:
// a machine is sent only the value its operator gave. The gateway's own computed outputs (PID
// loops, sequences, scripts) are rounded half away from zero by the register codec, as their
// settings say.
enum class Fractions { kRefuse, kRound };
Fractions FractionsFor(std::string_view origin);

// Converts a value written to `tag` to the tag's kind (routing::ValueKind): a boolean, a text in
// the value's "%v" form, or a 64-bit float. Fails with "tag X: needs true or false, got %v",
// "tag X: needs text" (for null) or "tag X: needs a number, got %v".
//
// A text written to a number tag must be a number in full, white space around it aside: a whole
// number ("12", "-7", "12.0", "1e3") when the tag's values are whole (an integer data type read
// without scale, offset or unit conversion), any decimal one ("2.5") otherwise; else "\"12abc\" is
// not a number for int16 tag X" or "\"12.5\" is not a whole number for int16 tag X". A number is
// held to the same rule ("12.5 is not a whole number for int16 tag X") unless `fractions` is
// kRound. A whole number outside the type's range is refused where it is encoded, with the range.
// A value read from a device is read by its leading number; a write sends a machine only the value
// the operator gave.
base::Result<base::Json> CoerceKind(const project::Tag& tag, const base::Json& value,
                                    Fractions fractions = Fractions::kRefuse);

// What a write sees of the engine when it begins, taken in one step under the engine's lock.
struct WriteScope {
  std::uint64_t id = 0;  // the next value of the engine's counter
  // Holds the run (its project, tag index and drivers) for the length of the write; null while
  // the engine is idle.
  std::shared_ptr<const void> keep;
  const project::Project* project = nullptr;  // the run's project; null while idle
  // The run's tag index: every project tag and every discovered one.
  std::function<std::optional<project::Tag>(std::string_view tagId)> tag;
  const WriterTable* writers = nullptr;  // the run's writer table
};

// What the write path is given by the engine. Every member is set for the engine's whole life.
struct WriteDeps {
  // Draws the write's identifier and takes the current run, under the engine's lock.
  std::function<WriteScope()> begin;
  const tags::Store* store = nullptr;  // the current register words of a bit write
  // The engine's ingest: a write the driver confirmed goes into the store through it, on the
  // writer's task, with the tag's transforms applied.
  std::function<void(const project::Tag&, tags::Value)> ingest;
  const diag::Ring<WriteEvent>* writes = nullptr;  // every attempt is added
  diag::LogFn logf;
  base::Clock* clock = nullptr;  // the system clock when null
};

struct WriteOutcome {
  WriteEvent event;
  // No error for "ok"; an error of kind adapter::kWriteRefused for "refused" (also of kind
  // adapter::kBadValue when the value cannot be converted, reversed or encoded); the driver's own
  // error for "failed".
  base::Status status;
};

// Writes `value` to the tag `tagId` on behalf of `source` and `user`. Runs on the caller's task
// and returns when the driver has answered or kWriteTimeout has passed. Only the driver call can
// fail; every check before it refuses.
WriteOutcome Write(const WriteDeps& deps, const base::Context& ctx, std::string_view tagId,
                   const base::Json& value, std::string_view source, std::string_view user);

}  // namespace tarveloquin::engine
