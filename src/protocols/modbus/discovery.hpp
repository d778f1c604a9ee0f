// Discovery for commissioning: host discovery probes every address of an IPv4 range on one TCP
// port with short connections of its own (outside the bus manager); unit discovery probes a range
// of unit ids over an existing shared bus. Neither changes anything on a device: function 03 reads
// and one device-identification request only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/modbus/bus.hpp"

namespace tarveloquin::protocols::modbus {

// A host-discovery request.
struct DiscoverConfig {
  std::string startIp;  // first IPv4 address of the range
  std::string endIp;    // last one, inclusive
  int port = 0;         // 1..65535
  int timeoutMs = 0;    // for the connection and each exchange; held to 100..10000
  int concurrency = 0;  // hosts probed at once; held to 1..64
  int unitId = 0;       // of the probing read; held to 0..255
};
base::Json ToJson(const DiscoverConfig& cfg);
base::Status FromJson(const base::Json& j, std::string path, DiscoverConfig& out);

// The outcome for one host.
struct DiscoverResult {
  std::string ip;
  int port = 0;
  std::string protocol = "modbus-tcp";
  // "modbus", "open-no-modbus", "refused", "unreachable", "timeout" or "error".
  std::string status;
  bool hostReachable = false;
  bool portOpen = false;
  bool modbus = false;
  int unitId = -1;  // the unit id that answered; -1 when none did
  double responseMs = 0;
  int exception = 0;                 // left out when 0
  std::optional<Identity> identity;  // left out when absent
  std::string detail;
};
base::Json ToJson(const DiscoverResult& r);

// The outcome for one unit id.
struct UnitResult {
  int unitId = 0;
  std::string status;  // "responding", "exception", "gateway-no-target", "timeout" or "error"
  int exception = 0;   // left out when 0
  double responseMs = 0;
  std::string detail;
};
base::Json ToJson(const UnitResult& r);

// The number of hosts in the range, or an "invalid" error naming the first check that fails.
Result<std::int64_t> ValidateDiscover(const DiscoverConfig& cfg);

// Called once per probed host, from the worker that probed it: several calls may run at once.
using DiscoverFn = std::function<void(const DiscoverResult&)>;

// Probes every host of the range, 1 to 64 at a time, in ascending order of hand-out. Fails with
// the validation error before any network activity; otherwise, after every started probe has
// been reported, with the context's error when it was cancelled (no more hosts are handed out).
base::Status Discover(const base::Context& ctx, const DiscoverConfig& cfg,
                      const DiscoverFn& onResult);

// One host: a connection, a read of holding register 0 from the unit and then from 255, and the
// device identification of the first unit that answered.
DiscoverResult ProbeHost(const base::Context& ctx, const std::string& ip, int port,
                         std::uint8_t unit, base::Duration timeout);

// Called on the caller's task once per probed unit.
using UnitFn = std::function<void(const UnitResult&)>;

// Reads holding register 0 of each unit id from `first` to `last` over `bus`, one at a time.
// Time-outs and exception answers are results; any other error is reported for its unit and ends
// the run with that error. A cancellation seen between two units ends it with the context's
// error.
base::Status DiscoverUnits(const base::Context& ctx, Bus& bus, int first, int last,
                           base::Duration timeout, const UnitFn& onResult);

}  // namespace tarveloquin::protocols::modbus
