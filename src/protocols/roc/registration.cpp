// Emerson ROC and ROC Plus flow computers over TCP or a serial line: the source descriptor and
// the polled driver, registered at program start with the run service of the shared serial
// lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/roc/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::roc {
namespace {

adapter::Descriptor RocDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "Emerson Fisher ROC / ROC Plus",
      .version = "1.0.0",
      .description =
          "Polls Emerson Fisher ROC and ROC Plus flow computers over Ethernet or a serial line. "
          "Addresses are TLP triples as the manual writes them: 46,0,0. Writes tags marked "
          "writable, as the parameter type the tag declares.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string"},
          adapter::NumberField("port", "Port", kDefaultPort),
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          adapter::NumberField("baud", "Baud", 9600),
          adapter::NumberField("unitId", "Device unit address", 1, {}, true),
          {.key = "rocGroup",
           .label = "Device group",
           .type = "number",
           .defaultValue = 2,
           .help = "The manual's group code; usually 2."},
          {.key = "rocPlus",
           .label = "ROC Plus",
           .type = "boolean",
           .defaultValue = false,
           .help = "ROC800-Series and FloBoss 107. Same framing, different login and opcodes."},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
      }};
}

const bool kRocRegistered =
    base::MustRegister(sources::RegisterWith(RocKind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(RocDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::roc
