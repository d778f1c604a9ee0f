// The "siemens-rk512" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::siemens_rk512 {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report, "a serial port is required; RK512 has no TCP form");
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "siemens-rk512",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = project::SerialLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::siemens_rk512
