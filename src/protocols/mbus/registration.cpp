// Wired M-Bus meters: the source descriptor and the read-only polled driver, registered at program
// start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/mbus/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

adapter::Descriptor MbusDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "M-Bus (EN 13757)",
      .version = "1.0.0",
      .description =
          "Polls wired M-Bus meters on a serial line. A meter answers with a whole telegram, so "
          "an address names a record within it: record=0 by position, or energy / volume / power "
          "by quantity. Values arrive in the meter's own unit. Read-only.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "serialPort", .label = "Serial port", .type = "string", .required = true},
          adapter::NumberField("baud", "Baud", 2400),
          {.key = "unitId",
           .label = "Primary address",
           .type = "number",
           .required = true,
           .defaultValue = 1,
           .help = "1-250, as set on the meter."},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 10000, "Rate limiting"),
      }};
}

const bool kMbusRegistered =
    base::MustRegister(sources::RegisterWith(MbusKind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(MbusDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::mbus
