// The "automationdirect-directnet" devices, described ahead of their driver: designs may name them
// and validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::automationdirect_directnet {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report,
                                  "a serial port is required; DirectNET has no TCP form");
  if (descriptions::Outside(d.unitId, 1, 90)) {
    report.Error("unitId", "the DirectNET station address must be 1-90");
  }
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "automationdirect-directnet",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = project::SerialLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::automationdirect_directnet
