// The "dnp3" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "host", "a host or a serial port is required");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "dnp3",
     .checkDevice = CheckDevice,
     // A device on a serial line is keyed by its (empty) host and port all the same.
     .linkKey = [](const project::Device& d) { return project::EndpointLink("dnp3", d); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
