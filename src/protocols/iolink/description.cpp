// The "iolink" devices as designs describe them: the master's password as a sign-in when a user
// name is set, the device rules and the tag address check, registered at program start.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/iolink/address.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

// The master's password is stored under the device, and asked for when a user name is set.
std::vector<project::SignIn> IolinkSignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  return {{d.id, "password", "password", d.name,
           fmt::format("http://{}:{}", d.host, d.port >= 1 ? d.port : 80), std::move(user)}};
}

void CheckIolinkDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) {
    report.Error("host", "the master's host name or IP address is required");
  }
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
}

const bool kIolinkDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .deviceSignIns = IolinkSignIns,
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto r = ParseRef(t.source.path, LibType(t.dataType)); !r) {
         return base::Fail(std::move(r.error()));
       }
       return {};
     },
     .checkDevice = CheckIolinkDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("http", d, 80); }}));

}  // namespace
}  // namespace tarveloquin::protocols::iolink
