// The "wits0" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Blank(d.serialPort) && descriptions::Blank(d.host) && d.port == 0) {
    report.Error("host", "a host to dial, a serial port, or a port to listen on is required");
  }
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "wits0", .checkDevice = CheckDevice, .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::wits0
