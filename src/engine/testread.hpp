// Commissioning reads: one read of a Modbus register range through the engine's shared buses,
// interpreted as the tag would interpret it, and the interpretation alone for words a user gives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "engine/modbus_services.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::engine {

struct TestResult {
  std::vector<std::uint16_t> raw;  // the words read or given
  base::Json decoded;      // by the tag's data type; null when decoding failed or nothing was read
  base::Json engineering;  // after the tag's scaling and transforms; null when that failed
  std::string quality = "BAD";
  base::Time timestamp;   // when the read ended, or when the words were given
  double responseMs = 0;  // request to response, to the microsecond
  std::string error;      // why the quality is not usable

  bool operator==(const TestResult&) const = default;
};

// {"raw", "decoded", "engineering", "quality", "timestamp", "responseMs", "error"?}.
base::Json ToJson(const TestResult& r);

// Fills `result` (its time and response time already set) from `words` as `tag` reads them: the
// raw words, the decoded value (a coil or discrete input decodes as "bool"), the engineering value
// and the quality (Judge; "CONFIG_ERROR" with the reason when the words do not decode).
TestResult Interpret(std::span<const std::uint16_t> words, const project::Tag& tag,
                     TestResult result);

// Sets the engineering value, quality and error of `result` from a decoded reading as the run
// judges it (ApplyTransforms): "GOOD", "UNCERTAIN" when a step clamped, "BAD" with
// kReadingNotFinite for a NaN or infinite reading, "CONFIG_ERROR" with the reason when the tag's
// scaling or steps cannot take it.
void Judge(const tags::AnyValue& decoded, const project::Tag& tag, TestResult& result);

struct TestReadDeps {
  modbus::Manager* manager = nullptr;  // the engine's bus manager
  base::Clock* clock = nullptr;        // the system clock when null
};

// Reads `tag`'s registers from `device` once, through a bus of the manager taken for this read
// and released after it. Failures are in the result: "CONFIG_ERROR" for a tag or link that cannot
// be read, "TIMEOUT", "DISCONNECTED" or "BAD" by the read error's kind.
TestResult TestRead(const TestReadDeps& deps, const base::Context& ctx,
                    const project::Device& device, const project::Tag& tag);

}  // namespace tarveloquin::engine
