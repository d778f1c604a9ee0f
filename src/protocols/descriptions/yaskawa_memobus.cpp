// The "yaskawa-memobus" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::yaskawa_memobus {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "serialPort",
                                        "a serial port or a host is required");
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "yaskawa-memobus",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = descriptions::SerialOrEndpointLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::yaskawa_memobus
