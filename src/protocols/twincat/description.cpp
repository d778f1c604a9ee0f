// The "beckhoff-twincat" devices as designs describe them: the variable path check, the
// connection settings and the shared link.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/twincat/address.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

void CheckTwincatDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
}

const bool kTwincatDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "beckhoff-twincat",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto s = ParseSymbol(t.source.path); !s) return base::Fail(std::move(s.error()));
       return {};
     },
     .checkDevice = CheckTwincatDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::twincat
