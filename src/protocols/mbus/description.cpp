// The "mbus" devices as designs describe them: a serial port and a primary address, the record
// address check and the shared serial link.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/mbus/address.hpp"
#include "protocols/mbus/line.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

void CheckMbusDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report, "a serial port is required; this is wired M-Bus");
  if (descriptions::Outside(d.unitId, 1, 250)) {
    report.Error("unitId", "the M-Bus primary address must be 1-250");
  }
}

const bool kMbusDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "mbus",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseSelector(t.source.path); !r)
                                   return base::Fail(std::move(r.error()));
                                 return {};
                               },
                               .checkDevice = CheckMbusDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = project::SerialLink}));

}  // namespace
}  // namespace tarveloquin::protocols::mbus
