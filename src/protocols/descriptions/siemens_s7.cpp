// The "siemens-s7" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::siemens_s7 {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
  if (descriptions::Outside(d.slot, 0, 31)) report.Error("slot", "slot must be 0-31");
  if (descriptions::Outside(d.rack, 0, 7)) report.Error("rack", "rack must be 0-7");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "siemens-s7",
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("s7", d, 102); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::siemens_s7
