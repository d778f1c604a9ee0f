// The "ge-egd" devices as designs describe them: the listen port, the address check and the
// shared link (one listener per address).
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/egd/address.hpp"

namespace tarveloquin::protocols::egd {
namespace {

void CheckEgdDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Outside(d.port, 1, 65535)) report.Error("port", "listen port must be 1-65535");
}

const bool kEgdDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseAddr(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckEgdDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("egd", d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::egd
