// The "automationdirect-directnet" devices as designs describe them: a serial port (DirectNET has
// no TCP form), the station's range, the V-memory address check and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/directnet/address.hpp"
#include "protocols/directnet/line.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

void CheckDirectNetDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report,
                                  "a serial port is required; DirectNET has no TCP form");
  if (descriptions::Outside(d.unitId, 1, 90)) {
    report.Error("unitId", "the DirectNET station address must be 1-90");
  }
}

const bool kDirectNetDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "automationdirect-directnet",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = VAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckDirectNetDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = project::SerialLink}));

}  // namespace
}  // namespace tarveloquin::protocols::directnet
