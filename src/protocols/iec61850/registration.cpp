// IEC 61850 IEDs over MMS: the source descriptor and the polled driver, registered at program
// start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/iec61850/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

adapter::Descriptor Iec61850Descriptor() {
  return {.name = std::string(kProtocol),
          .title = "IEC 61850 MMS",
          .version = "1.0.0",
          .description =
              "Reads data attributes from an IEC 61850 IED (protection relay, bay controller, "
              "merging unit) by object reference: SIMIED1/MMXU1.TotW.mag.f[MX], or LD/LN$FC$DO$DA. "
              "Tags marked writable are written as their data type; an attribute under [CO] is "
              "operated as a direct control. No reports or GOOSE.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "host", .label = "Host / IP", .type = "string", .required = true},
              adapter::NumberField("port", "Port", 102),
              {.key = "callingTsap",
               .label = "Calling TSAP (hex)",
               .type = "string",
               .help = "Empty is 0001."},
              {.key = "calledTsap",
               .label = "Called TSAP (hex)",
               .type = "string",
               .help = "Empty is 0001; the ICD file says when an IED wants its own."},
              adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
          }};
}

const bool kRegistered = base::MustRegister(sources::RegisterPolled(PolledIec61850())) &&
                         base::MustRegister(adapter::RegisterSource(Iec61850Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
