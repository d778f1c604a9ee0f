// The "ge-egd" devices, described ahead of their driver: designs may name them and
// validation checks their connection settings and shared links.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::ge_egd {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Outside(d.port, 1, 65535)) report.Error("port", "listen port must be 1-65535");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "ge-egd",
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("egd", d); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::ge_egd
