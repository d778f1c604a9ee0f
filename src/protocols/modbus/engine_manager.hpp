// The engine's view of this package's bus manager: the engine sits below the protocols and reads
// shared buses and their frame trace through its own small interface, which this implements over
// one Manager.
#pragma once

#include <memory>

#include "engine/modbus_services.hpp"
#include "protocols/modbus/bus.hpp"

namespace tarveloquin::protocols::modbus {

class EngineManager final : public engine::modbus::Manager {
 public:
  // `manager` must outlive this.
  explicit EngineManager(protocols::modbus::Manager& manager) : manager_(manager) {}

  // The read error of a failed acquire is a base::Error carrying the Modbus error (ToError).
  base::Result<std::shared_ptr<engine::modbus::Bus>> Acquire(
      const engine::modbus::LinkConfig& link) override;
  // Takes only buses this manager's Acquire handed out; anything else is ignored.
  void Release(const std::shared_ptr<engine::modbus::Bus>& bus) override;
  void SetTraffic(engine::modbus::TrafficFn fn) override;

 private:
  protocols::modbus::Manager& manager_;
};

// The engine's form of a traced frame.
engine::modbus::TrafficEvent ToEngine(const TrafficEvent& event);

}  // namespace tarveloquin::protocols::modbus
