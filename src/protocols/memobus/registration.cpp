// Yaskawa MP series controllers and drives over MEMOBUS: the source descriptor and the polled
// driver, registered at program start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/memobus/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

adapter::Descriptor MemobusDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Yaskawa MEMOBUS / MP",
      .version = "1.0.0",
      .description =
          "Polls Yaskawa MP series controllers and drives over MEMOBUS, on a serial line or TCP. "
          "Addresses are MEMOBUS registers: MW00100, MB000010, IW0000. Writes tags marked "
          "writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string"},
          adapter::NumberField("port", "Port", 502),
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          {.key = "baud",
           .label = "Baud rate",
           .type = "select",
           .defaultValue = 19200,
           .options = {"9600", "19200", "38400", "57600", "115200"}},
          {.key = "parity",
           .label = "Parity",
           .type = "select",
           .defaultValue = "even",
           .options = {"even", "odd", "none"}},
          adapter::NumberField("unitId", "Station number", 1, {}, true),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
      }};
}

const bool kMemobusRegistered =
    base::MustRegister(sources::RegisterWith(linkstream::LinePolledWords(Driver()))) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(MemobusDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::memobus
