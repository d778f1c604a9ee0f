// Siemens S7 CPUs' description: device rules, the address check (its notation, and its width
// against the tag's data type) and the shared link, registered at program start.
#include <utility>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/s7/address.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

void CheckS7Device(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  if (d.slot < 0 || d.slot > 31) report.Error("slot", "slot must be 0-31");
  if (d.rack < 0 || d.rack > 7) report.Error("rack", "rack must be 0-7");
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .checkAddress = [](const project::Tag& t) -> base::Status {
       auto a = ParseAddr(t.source.path);
       if (!a) return base::Fail(std::move(a.error()));
       // An unknown data type is the tag section's own finding.
       if (auto type = tags::ParseDataType(t.dataType)) return CheckWidth(t.source.path, *a, *type);
       return {};
     },
     .checkDevice = CheckS7Device,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("s7", d, 102); }}));

}  // namespace
}  // namespace tarveloquin::protocols::s7
