// The "mbus" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report, "a serial port is required; this is wired M-Bus");
  if (descriptions::Outside(d.unitId, 1, 250)) {
    report.Error("unitId", "the M-Bus primary address must be 1-250");
  }
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "mbus",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = project::SerialLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::mbus
