// The "siemens-s7plus" devices as designs describe them: connection settings, the symbolic-name
// check of tag addresses and the shared link key, registered at program start.
#include <string>
#include <utility>

#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/s7plus/address.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

void CheckS7PlusDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host / IP is required");
}

const bool kS7PlusDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseItem(t.source.path, t.dataType); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckS7PlusDevice,
                               .linkKey = descriptions::OwnEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
