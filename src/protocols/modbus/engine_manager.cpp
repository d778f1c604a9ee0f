#include "protocols/modbus/engine_manager.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace tarveloquin::protocols::modbus {
namespace {

class EngineBus final : public engine::modbus::Bus {
 public:
  explicit EngineBus(std::shared_ptr<modbus::Bus> bus) : bus_(std::move(bus)) {}

  engine::modbus::ReadReply Read(const base::Context& ctx, int unit, int space, int address,
                                 int count,
                                 const engine::modbus::RequestOptions& options) override {
    engine::modbus::ReadReply out;
    if (unit < 0 || unit > 255 || space < 1 || space > 4) {
      out.error = engine::modbus::Error{.kind = std::string(KindName(ErrorKind::kInvalid)),
                                        .exception = 0,
                                        .text = "unit or register space out of range"};
      return out;
    }
    ReadReply r = bus_->Read(ctx, static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(space),
                             address, count,
                             RequestOptions{.timeout = options.timeout,
                                            .retries = options.retries,
                                            .minInterval = options.minInterval});
    out.values = std::move(r.values);
    out.rtt = r.rtt;
    if (r.error) {
      out.error = engine::modbus::Error{.kind = std::string(KindName(r.error->kind)),
                                        .exception = r.error->exception,
                                        .text = r.error->msg};
    }
    return out;
  }

  const std::shared_ptr<modbus::Bus>& Inner() const { return bus_; }

 private:
  const std::shared_ptr<modbus::Bus> bus_;
};

class EngineConverter final : public engine::modbus::Converter {
 public:
  explicit EngineConverter(std::unique_ptr<modbus::Converter> converter)
      : converter_(std::move(converter)) {}

  base::Status Start(const base::Context& ctx) override { return converter_->Start(ctx); }
  void Stop() override { converter_->Stop(); }

 private:
  const std::unique_ptr<modbus::Converter> converter_;
};

}  // namespace

engine::modbus::TrafficEvent ToEngine(const TrafficEvent& event) {
  return engine::modbus::TrafficEvent{
      .time = event.time,
      .link = event.link,
      .tx = event.tx,
      .transactionId = event.transactionId,
      .unit = event.unit,
      .function = event.function,
      .address = event.address,
      .quantity = event.quantity,
      .raw = event.raw,
      .rtt = event.rtt,
      .status = event.status,
      .exception = event.exception,
      .note = event.note,
  };
}

base::Result<std::shared_ptr<engine::modbus::Bus>> EngineManager::Acquire(
    const engine::modbus::LinkConfig& link) {
  auto bus = manager_.Acquire(LinkConfig{
      .protocol = link.protocol,
      .host = link.host,
      .port = link.port,
      .serialPort = link.serialPort,
      .baud = link.baud,
      .dataBits = link.dataBits,
      .stopBits = link.stopBits,
      .parity = link.parity,
      .connectTimeout = link.connectTimeout,
  });
  if (!bus) return base::Fail(ToError(bus.error()));
  return std::make_shared<EngineBus>(std::move(*bus));
}

void EngineManager::Release(const std::shared_ptr<engine::modbus::Bus>& bus) {
  if (auto* ours = dynamic_cast<EngineBus*>(bus.get())) manager_.Release(ours->Inner());
}

void EngineManager::SetTraffic(engine::modbus::TrafficFn fn) {
  if (!fn) {
    manager_.SetTraffic(nullptr);
    return;
  }
  manager_.SetTraffic([fn = std::move(fn)](const TrafficEvent& event) { fn(ToEngine(event)); });
}

void EngineManager::Provide(sources::Services& services) { services.Put(&manager_); }

base::Result<std::unique_ptr<engine::modbus::Converter>> EngineManager::NewConverter(
    const project::Converter& converter, diag::LogFn logf) {
  auto made = modbus::Converter::New(manager_, std::move(logf), converter, converters_);
  if (!made) return base::Fail(std::move(made.error()));
  return std::make_unique<EngineConverter>(std::move(*made));
}

}  // namespace tarveloquin::protocols::modbus
