// The "siemens-s7plus" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::siemens_s7plus {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host / IP is required");
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "siemens-s7plus",
                                                  .checkDevice = CheckDevice,
                                                  .linkKey = descriptions::OwnEndpointLink,
                                                  .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::siemens_s7plus
