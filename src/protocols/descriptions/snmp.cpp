// The "snmp" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "snmp",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = descriptions::OwnEndpointLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::snmp
