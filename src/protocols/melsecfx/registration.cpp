// Mitsubishi FX controllers over the programming port, on a serial line or a serial gateway: the
// source descriptor and the polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/melsecfx/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

adapter::Field FxNumber(std::string key, std::string label, std::optional<base::Json> value,
                        std::string group = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .defaultValue = std::move(value),
          .group = std::move(group)};
}

adapter::Descriptor FxDescriptor() {
  const std::string rate = "Rate limiting";
  return {.name = std::string(kProtocol),
          .title = "Mitsubishi FX",
          .version = "1.0.0",
          .description =
              "Polls Mitsubishi FX PLCs over the programming protocol. Addresses are FX devices: "
              "D100, M50, X0, Y10, S20, T5, C3. The programming port is 7 data bits, even "
              "parity. Writes tags marked writable.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "serialPort", .label = "Serial port", .type = "string"},
              {.key = "baud",
               .label = "Baud rate",
               .type = "select",
               .defaultValue = 9600,
               .options = {"9600", "19200", "38400", "57600", "115200"}},
              {.key = "dataBits",
               .label = "Data bits",
               .type = "select",
               .defaultValue = 7,
               .options = {"7", "8"}},
              {.key = "parity",
               .label = "Parity",
               .type = "select",
               .defaultValue = "even",
               .options = {"even", "odd", "none"}},
              {.key = "host", .label = "Host / IP (for a serial gateway)", .type = "string"},
              FxNumber("port", "Port", std::nullopt),
              FxNumber("limits.timeoutMs", "Timeout (ms)", 3000, rate),
              FxNumber("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          }};
}

const bool kFxRegistered = base::MustRegister(sources::RegisterPolled(PolledFx())) &&
                           base::MustRegister(adapter::RegisterSource(FxDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
