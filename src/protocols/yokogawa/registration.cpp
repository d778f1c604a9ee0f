// Yokogawa recorders over Ethernet or a serial line: the source descriptor and the read-only
// polled driver, registered at program start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/yokogawa/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

adapter::Descriptor RecorderDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "Yokogawa recorders",
      .version = "1.0.0",
      .description =
          "Polls Yokogawa DX, DXP, DARWIN, CX, HR, MW and MX recorders over Ethernet or a serial "
          "line. Addresses are channel numbers as the recorder prints them: CH001. Values arrive "
          "in engineering units; a channel reading Skip or Error is reported as bad quality. "
          "Read-only.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string"},
          adapter::NumberField("port", "Port", kDefaultPort),
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          adapter::NumberField("baud", "Baud", 9600),
          adapter::NumberField("unitId", "Station address", 1),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
      }};
}

const bool kRecorderRegistered =
    base::MustRegister(sources::RegisterWith(RecorderKind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(RecorderDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
