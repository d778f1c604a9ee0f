// The "omron-fins" devices as designs describe them: connection settings, the address check and
// the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/fins/address.hpp"

namespace tarveloquin::protocols::fins {
namespace {

void CheckFinsDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
}

const bool kFinsDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "omron-fins",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckFinsDevice,
                               .linkKey = descriptions::OwnEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::fins
