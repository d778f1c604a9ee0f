// IEC 61850 IEDs' description: the device rules (the selectors read as the driver reads them),
// the address check and the shared link, registered at program start.
#include <utility>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/iec61850/address.hpp"
#include "protocols/iec61850/selector.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

void CheckIedDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  // The driver reads the selectors so when it dials: one it cannot read fails every connect.
  bool readable = true;
  for (const auto& [field, text] :
       {std::pair{"callingTsap", &d.callingTsap}, std::pair{"calledTsap", &d.calledTsap}}) {
    if (auto tsap = Tsap(*text, field); !tsap) {
      report.Error(field, tsap.error().Message());
      readable = false;
    }
  }
  if (auto fit = CheckSelectors(d.callingTsap, d.calledTsap); readable && !fit) {
    report.Error("calledTsap", fit.error().Message());
  }
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto r = ParseRef(t.source.path); !r) return base::Fail(std::move(r.error()));
       return {};
     },
     .checkDevice = CheckIedDevice,
     .linkKey =
         [](const project::Device& d) { return project::EndpointLink("iec61850", d, 102); }}));

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
