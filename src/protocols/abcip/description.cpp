// The "allen-bradley-cip" devices as designs describe them: the tag name check, the connection
// settings and the shared link.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/abcip/address.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

void CheckAbcipDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
  if (d.slot < 0 || d.slot > 31) report.Error("slot", "backplane slot must be 0-31");
}

const bool kAbcipDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "allen-bradley-cip",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseAddr(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckAbcipDevice,
     .linkKey =
         [](const project::Device& d) { return project::EndpointLink("abcip", d, 44818); }}));

}  // namespace
}  // namespace tarveloquin::protocols::abcip
