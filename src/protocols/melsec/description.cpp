// The "mitsubishi-melsec" devices as designs describe them: connection settings, the address
// check and the device's own link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/melsec/address.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

void CheckMelsecDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
}

const bool kMelsecDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "mitsubishi-melsec",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckMelsecDevice,
                               .linkKey = descriptions::OwnEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::melsec
