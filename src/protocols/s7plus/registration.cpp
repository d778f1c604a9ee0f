// Siemens S7-1200 and S7-1500 CPUs read by symbol over S7CommPlus: the source descriptor and the
// read-only polled driver, registered at program start (the description is in description.cpp).
#include <string>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/s7plus/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

adapter::Descriptor S7PlusDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "Siemens S7CommPlus",
      .version = "1.0.0",
      .description =
          "Polls S7-1200 and S7-1500 CPUs over S7CommPlus using symbolic names: \"MyDB\".MyTag. "
          "Read-only. S7CommPlus is encrypted and undocumented; this implementation is "
          "reverse-engineered and can break across firmware revisions. For optimized-block "
          "access; plain S7 is the s7 driver.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 102),
          adapter::NumberField("rack", "Rack", 0),
          adapter::NumberField("slot", "Slot", 1),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
      }};
}

const bool kS7PlusRegistered = base::MustRegister(sources::RegisterPolled(PolledS7Plus())) &&
                               base::MustRegister(adapter::RegisterSource(S7PlusDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
