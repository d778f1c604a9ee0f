// The "ge-srtp" devices as designs describe them: connection settings, the address check (with
// the tag's data type, which decides how I and Q are read) and the device's own link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/gesrtp/address.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

void CheckSrtpDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
}

const bool kSrtpDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 // The width plays no part in the check.
                                 if (auto item = ItemOf(t.source.path, t.dataType, 2); !item)
                                   return base::Fail(std::move(item.error()));
                                 return {};
                               },
                               .checkDevice = CheckSrtpDevice,
                               .linkKey = descriptions::OwnEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
