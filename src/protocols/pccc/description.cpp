// The "ab-pccc" devices as designs describe them: the file address check, the connection settings
// and the shared link.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/pccc/address.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

void CheckPcccDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
}

const bool kPcccDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "ab-pccc",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseAddress(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckPcccDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::pccc
