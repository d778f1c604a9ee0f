// The "ab-pccc" devices as designs describe them: the file address check, the connection settings
// and the shared link.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/type_width.hpp"
#include "protocols/pccc/address.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

void CheckPcccDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
}

const bool kPcccDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "ab-pccc",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       auto a = ParseAddress(t.source.path);
       if (!a) return base::Fail(std::move(a.error()));
       // An unknown data type is the tag section's own finding.
       if (auto type = tags::ParseDataType(t.dataType)) {
         return descriptions::CheckTypeWidth(t.source.path, ValueSize(*a), a->bit >= 0, *type);
       }
       return {};
     },
     .checkDevice = CheckPcccDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::pccc
