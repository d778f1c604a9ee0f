// The Modbus traffic records: every frame a bus traces becomes one record of the engine's Modbus
// traffic ring, numbered from the counter the write events draw from too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "diag/ring.hpp"
#include "engine/modbus_services.hpp"

namespace tarveloquin::engine {

struct ModbusTraffic {
  std::uint64_t id = 0;
  base::Time time;
  std::string link;
  std::string direction;  // "tx" for a frame sent, "rx" for one received or a failed exchange
  int transactionId = -1;
  int unitId = 0;
  int function = 0;
  int address = -1;
  int quantity = 0;
  std::string rawHex;     // "01 03 00 00 00 0A"
  double responseMs = 0;  // to the microsecond; 0 for a sent frame
  std::string status;
  int exception = 0;  // left out when 0
  std::string note;   // left out when empty

  bool operator==(const ModbusTraffic&) const = default;
};

base::Json ToJson(const ModbusTraffic& t);

// What the traffic hook is given by the engine.
struct TrafficDeps {
  const diag::Ring<ModbusTraffic>* ring = nullptr;
  // The next value of the engine's counter, drawn under its lock.
  std::function<std::uint64_t()> nextId;
};

// The bus manager's traffic callback: records `event` in the ring. While the ring is switched off
// nothing is recorded and no identifier is drawn.
void OnModbusTraffic(const TrafficDeps& deps, const modbus::TrafficEvent& event);

}  // namespace tarveloquin::engine
