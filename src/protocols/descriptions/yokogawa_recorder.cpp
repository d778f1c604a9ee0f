// The "yokogawa-recorder" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::yokogawa_recorder {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "host", "a host or a serial port is required");
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "yokogawa-recorder",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = descriptions::SerialOrEndpointLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa_recorder
