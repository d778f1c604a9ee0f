// The "omron-hostlink" devices as designs describe them: connection settings, the unit number's
// range, the address check and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/hostlink/address.hpp"
#include "protocols/hostlink/line.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

void CheckHostLinkDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "serialPort",
                                        "a serial port or a host is required");
  descriptions::RequireNetworkPort(d, report);
  // A warning, not an error: the design stays valid and only this device fails, at connect.
  if (descriptions::Outside(d.unitId, 0, 99)) {
    report.Warning("unitId", "unit number must be 0-99");
  }
}

const bool kHostLinkDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "omron-hostlink",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckHostLinkDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = descriptions::SerialOrEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
