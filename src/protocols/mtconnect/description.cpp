// "mtconnect" devices' description: device rule, tag address check and the shared link,
// registered at program start.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/mtconnect/address.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
}

base::Status CheckAddress(const project::Tag& t) {
  if (auto id = ParseDataItem(t.source.path); !id) return base::Fail(std::move(id.error()));
  return {};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .checkAddress = CheckAddress,
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect
