// The "profinet" devices as designs describe them: the device's identity, the address check.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/profinet/address.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

void CheckProfinetDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Blank(d.station) && descriptions::Blank(d.mac) && descriptions::Blank(d.host)) {
    report.Error("station", "the device needs a station name, a MAC or an IP");
  }
}

const bool kProfinetDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "profinet",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 // The byte count does not matter to the check: only the words of
                                 // the address.
                                 if (auto r = ParseRef(t.source.path, t.dataType, 1); !r) {
                                   return base::Fail(std::move(r.error()));
                                 }
                                 return {};
                               },
                               .checkDevice = CheckProfinetDevice}));

}  // namespace
}  // namespace tarveloquin::protocols::profinet
