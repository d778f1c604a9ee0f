// The "siemens-fetchwrite" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::siemens_fetchwrite {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host / IP is required");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "siemens-fetchwrite",
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d, 102); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::siemens_fetchwrite
