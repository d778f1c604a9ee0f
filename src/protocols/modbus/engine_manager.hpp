// The engine's view of this package's bus manager: the engine sits below the protocols and reads
// shared buses, takes their frame trace and starts converters through its own small interface,
// which this implements over one Manager.
#pragma once

#include <any>
#include <memory>
#include <utility>

#include "engine/modbus_services.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/converter.hpp"

namespace tarveloquin::protocols::modbus {

class EngineManager final : public engine::modbus::Manager {
 public:
  // `manager` must outlive this. `converters` go to every converter made (tests listen on
  // "127.0.0.1:0").
  explicit EngineManager(protocols::modbus::Manager& manager, ConverterOptions converters = {})
      : manager_(manager), converters_(std::move(converters)) {}

  // The read error of a failed acquire is a base::Error carrying the Modbus error (ToError).
  base::Result<std::shared_ptr<engine::modbus::Bus>> Acquire(
      const engine::modbus::LinkConfig& link) override;
  // Takes only buses this manager's Acquire handed out; anything else is ignored.
  void Release(const std::shared_ptr<engine::modbus::Bus>& bus) override;
  void SetTraffic(engine::modbus::TrafficFn fn) override;
  // The Manager itself, as a Manager*.
  void Provide(sources::Services& services) override;
  base::Result<std::unique_ptr<engine::modbus::Converter>> NewConverter(
      const project::Converter& converter, diag::LogFn logf) override;

 private:
  protocols::modbus::Manager& manager_;
  const ConverterOptions converters_;
};

// The engine's form of a traced frame.
engine::modbus::TrafficEvent ToEngine(const TrafficEvent& event);

}  // namespace tarveloquin::protocols::modbus
