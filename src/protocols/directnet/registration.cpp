// AutomationDirect DirectLOGIC PLCs over DirectNET on a serial line: the source descriptor and
// the polled driver, registered at program start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/directnet/driver.hpp"
#include "protocols/linkstream/lines.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

adapter::Descriptor DirectNetDescriptor() {
  return {.name = std::string(kProtocol),
          .title = "AutomationDirect DirectNET",
          .version = "1.0.0",
          .description =
              "Polls DirectLOGIC PLCs over DirectNET on a serial line. V-memory addresses are "
              "written in octal, as the manuals write them: V2000. Writes tags marked writable.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "serialPort", .label = "Serial port", .type = "string", .required = true},
              adapter::NumberField("baud", "Baud", 9600),
              {.key = "parity", .label = "Parity", .type = "string", .defaultValue = "odd"},
              adapter::NumberField("unitId", "Slave station", 1, {}, true),
              adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, "Rate limiting"),
          }};
}

const bool kDirectNetRegistered =
    base::MustRegister(sources::RegisterWith(DirectNetKind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(DirectNetDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::directnet
