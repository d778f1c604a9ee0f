// The "allen-bradley-cip" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::allen_bradley_cip {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
  if (descriptions::Outside(d.slot, 0, 31)) report.Error("slot", "backplane slot must be 0-31");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "allen-bradley-cip",
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("abcip", d, 44818); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::allen_bradley_cip
