// The "mqtt-in" source: subscribes to a broker, signing in with a stored password when a user name
// is set.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/mqttsub/filter.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

std::vector<project::SignIn> SignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  std::int64_t port = d.port >= 1 ? d.port : (d.tls ? 8883 : 1883);
  return {{d.id, "password", "password", d.name,
           fmt::format("{}://{}:{}", d.tls ? "mqtts" : "mqtt", d.host, port), std::move(user)}};
}

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "the broker's host name or IP address is required");
  // Port 0 takes the broker's default port.
  if (descriptions::Outside(d.port, 0, 65535)) report.Error("port", "port must be 1-65535");
  if (base::Status filter = CheckFilter(d.topic); !filter) {
    report.Error("topic", filter.error().Message());
  }
  if (descriptions::Outside(d.qos, 0, 2)) report.Error("qos", "QoS must be 0, 1 or 2");
  for (const std::string& target : d.writeDevices) {
    if (report.FindDevice(target) == nullptr) {
      report.Warning("writeDevices",
                     fmt::format("may write to {}, which is not a device of this design",
                                 base::Quote(target)));
    }
  }
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "mqtt-in",
     .deviceSignIns = SignIns,
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("mqtt", d, 1883); },
     .awaitingDriver = true}));

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
