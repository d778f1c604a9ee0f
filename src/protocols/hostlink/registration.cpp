// Omron controllers over Host Link (C-mode): the source descriptor and the polled driver,
// registered at program start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/hostlink/driver.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/lines.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

adapter::Descriptor HostLinkDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Omron Host Link",
      .version = "1.0.0",
      .description =
          "Polls Omron PLCs over Host Link (C-mode), on a serial port or a serial "
          "gateway. Addresses are memory areas: D100, CIO0, H5, A10, W3. Writes tags "
          "marked writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          {.key = "baud",
           .label = "Baud rate",
           .type = "select",
           .defaultValue = 9600,
           .options = {"1200", "2400", "4800", "9600", "19200", "38400"}},
          {.key = "parity",
           .label = "Parity",
           .type = "select",
           .defaultValue = "even",
           .options = {"even", "odd", "none"}},
          {.key = "host",
           .label = "Host / IP (for a serial-to-Ethernet gateway)",
           .type = "string"},
          adapter::NumberField("port", "Port", std::nullopt),
          adapter::NumberField("unitId", "Unit number", 0),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
      }};
}

const bool kHostLinkRegistered =
    base::MustRegister(sources::RegisterWith(linkstream::LinePolledWords(Driver()))) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(HostLinkDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
