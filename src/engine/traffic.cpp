#include "engine/traffic.hpp"

#include <chrono>

#include "base/text.hpp"
#include "engine/modbus_services.hpp"

namespace tarveloquin::engine {

base::Json ToJson(const ModbusTraffic& t) {
  base::Json j = base::Json::object();
  j["id"] = t.id;
  j["time"] = base::FormatRfc3339Nano(t.time);
  j["link"] = t.link;
  j["direction"] = t.direction;
  j["transactionId"] = t.transactionId;
  j["unitId"] = t.unitId;
  j["function"] = t.function;
  j["address"] = t.address;
  j["quantity"] = t.quantity;
  j["rawHex"] = t.rawHex;
  j["responseMs"] = t.responseMs;
  j["status"] = t.status;
  if (t.exception != 0) j["exception"] = t.exception;
  if (!t.note.empty()) j["note"] = t.note;
  return j;
}

void OnModbusTraffic(const TrafficDeps& deps, const modbus::TrafficEvent& event) {
  if (deps.ring == nullptr || !deps.ring->Enabled()) return;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(event.rtt);
  deps.ring->Add(ModbusTraffic{
      .id = deps.nextId ? deps.nextId() : 0,
      .time = event.time,
      .link = event.link,
      .direction = event.tx ? "tx" : "rx",
      .transactionId = event.transactionId,
      .unitId = event.unit,
      .function = event.function,
      .address = event.address,
      .quantity = event.quantity,
      .rawHex = base::HexSpaced(event.raw),
      .responseMs = static_cast<double>(micros.count()) / 1000.0,
      .status = event.status,
      .exception = event.exception,
      .note = event.note,
  });
}

}  // namespace tarveloquin::engine
