// The "iolink" devices as designs describe them: the master's password as a sign-in when a user
// name is set, the device rules and the tag address check, registered at program start.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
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
  descriptions::RequireHost(d, report, "the master's host name or IP address is required");
  if (descriptions::Outside(d.port, 0, 65535)) report.Error("port", "port must be 1-65535");
}

// One master serves a device on each of its ports: the link is the master's endpoint and the
// device's place on it (its alias, else its master and port number), so only two devices that
// read the same port of one master share a link.
std::string IolinkLink(const project::Device& d) {
  const std::string place = !d.deviceAlias.empty()
                                ? d.deviceAlias
                                : fmt::format("master{}port{}", std::max<std::int64_t>(d.master, 1),
                                              std::max<std::int64_t>(d.portNumber, 1));
  return project::EndpointLink("http", d, 80) + "/" + place;
}

const bool kIolinkDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .deviceSignIns = IolinkSignIns,
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path, LibType(t.dataType)); !r) {
                                   return base::Fail(std::move(r.error()));
                                 }
                                 return {};
                               },
                               .checkDevice = CheckIolinkDevice,
                               .linkKey = IolinkLink}));

}  // namespace
}  // namespace tarveloquin::protocols::iolink
