// The "siemens-fetchwrite" devices as designs describe them: the host, the address check and the
// shared link key.
#include <utility>

#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/fetchwrite/address.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

void CheckFetchWriteDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host / IP is required");
}

const bool kFetchWriteDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseAddress(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckFetchWriteDevice,
     .linkKey =
         [](const project::Device& d) { return project::EndpointLink(d.protocol, d, 102); }}));

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
