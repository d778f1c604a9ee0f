// The "sparkplug" source kind's description: the broker password as its sign-in, the device rules
// and the metric address check, registered at program start.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/sparkplug/address.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

std::vector<project::SignIn> SignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  std::int64_t port = d.port != 0 ? d.port : (d.tls ? 8883 : 1883);
  return {{d.id, "password", "password", d.name,
           fmt::format("{}://{}:{}", d.tls ? "mqtts" : "mqtt", d.host, port), std::move(user)}};
}

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) {
    report.Error("host", "the broker's host name or IP address is required");
  }
  // Port 0 takes the broker's default port.
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  descriptions::WarnUncheckedCertificate(d, report);
}

base::Status CheckAddress(const project::Tag& t) {
  if (auto ref = ParseRef(t.source.path); !ref) return base::Fail(std::move(ref.error()));
  return {};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = std::string(kProtocol),
                                                  .deviceSignIns = SignIns,
                                                  .checkAddress = CheckAddress,
                                                  .checkDevice = CheckDevice}));

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
