// One traced frame of a bus: a request sent, a response received, or a failed attempt. The bus
// hands each one to its manager's traffic hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace tarveloquin::protocols::modbus {

struct TrafficEvent {
  base::Time time;         // when the event was recorded
  std::string link;        // the bus's label
  bool tx = false;         // true for a sent frame
  int transactionId = -1;  // from the frame; -1 for serial frames and for failures
  std::uint8_t unit = 0;
  std::uint8_t function = 0;      // first byte of the frame's PDU (of the request for a failure)
  int address = -1;               // start address of a read request, -1 otherwise
  int quantity = 0;               // quantity of a read request, 0 otherwise
  std::vector<std::uint8_t> raw;  // the frame; empty for a failure
  base::Duration rtt{};           // since the attempt started (received frames and failures)
  std::string status;             // "sent", "ok", "exception", "timeout" or "error"
  std::uint8_t exception = 0;     // the code of an exception response
  std::string note;               // the error's message for a failure
};

// Called synchronously on the requesting task, under the bus lock: it must not call back into
// the bus.
using TrafficHook = std::function<void(const TrafficEvent&)>;

}  // namespace tarveloquin::protocols::modbus
