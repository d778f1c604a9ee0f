// The register scanner: finds which addresses of one unit can be read, without knowing its
// register map. It reads a range in batches over a shared bus, narrows refused batches down by
// splitting them, probes single addresses at the borders of readable areas, and gives the result
// as consecutive blocks of one status each. It only reads (function codes 01 to 04).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/modbus/bus.hpp"

namespace tarveloquin::protocols::modbus {

// A scan request as the API receives it. The scanner clamps its own copy.
struct ScanConfig {
  std::string registerType;  // exactly "coil", "discrete", "holding" or "input"
  int start = 0;             // first address, 0 or more
  int end = 0;               // last address, inclusive; start..65535
  int batchSize = 0;         // per request of the first pass; held to 1..the function's limit
  int timeoutMs = 0;         // held to 50..60000
  int retries = 0;           // held to 0..5
  std::string mode;          // "quick", "deep", anything else counts as "balanced"
  int unitId = 0;            // only its low 8 bits are sent
};
base::Json ToJson(const ScanConfig& cfg);
base::Status FromJson(const base::Json& j, std::string path, ScanConfig& out);

// One block of the result.
struct ScanBlock {
  int start = 0;
  int count = 0;
  std::string status;                 // "ok", "illegal-address", "exception" or "timeout"
  int exception = 0;                  // left out when 0
  std::vector<std::uint16_t> values;  // "ok" blocks only; left out when empty

  bool operator==(const ScanBlock&) const = default;
};
base::Json ToJson(const ScanBlock& b);

struct ScanProgress {
  std::int64_t total = 0;     // addresses in the range
  std::int64_t done = 0;      // settled by the first pass; never above total
  std::int64_t valid = 0;     // read successfully, each counted once
  std::int64_t requests = 0;  // Read calls on the bus
  std::int64_t timeouts = 0;  // requests that timed out or failed their CRC

  bool operator==(const ScanProgress&) const = default;
};
base::Json ToJson(const ScanProgress& p);

// Called on the scanning task after each range is recorded: its first address and count, status,
// exception code, the values read ("ok" only) and the counters as they stand.
using ScanProgressFn =
    std::function<void(int start, int count, std::string_view status, int exception,
                       const std::vector<std::uint16_t>& values, const ScanProgress& progress)>;

struct ScanResult {
  std::vector<ScanBlock> blocks;  // what was learned, also when the scan stopped early
  ScanProgress progress;
  std::optional<Error> error;  // none on success
};

// Scans one unit over `bus`, one request at a time, keeping `minInterval` between two requests
// to the unit. A configuration refused before the first request gives no blocks and zero
// counters. `onProgress` may be empty.
ScanResult Scan(const base::Context& ctx, Bus& bus, const ScanConfig& cfg,
                base::Duration minInterval, const ScanProgressFn& onProgress);

}  // namespace tarveloquin::protocols::modbus
