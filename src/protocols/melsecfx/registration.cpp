// Mitsubishi FX controllers over the programming port, on a serial line or a serial gateway: the
// source descriptor and the polled driver, registered at program start with the run service of
// the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/melsecfx/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

adapter::Descriptor FxDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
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
          adapter::NumberField("port", "Port", std::nullopt),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
      }};
}

const bool kFxRegistered =
    base::MustRegister(sources::RegisterWith(linkstream::LinePolledWords(Driver()))) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(FxDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
