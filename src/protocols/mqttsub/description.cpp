// The "mqtt-in" source's description: sign-in, device rules, tag address check and the shared
// broker link, registered at program start.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/mqttsub/filter.hpp"
#include "protocols/mqttsub/path.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

bool OutsideRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low || value > high;
}

// The broker password is stored under the device, and asked for when a user name is set.
std::vector<project::SignIn> SignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  std::int64_t port = d.port >= 1 ? d.port : (d.tls ? 8883 : 1883);
  return {{d.id, "password", "password", d.name,
           fmt::format("{}://{}:{}", d.tls ? "mqtts" : "mqtt", d.host, port), std::move(user)}};
}

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) {
    report.Error("host", "the broker's host name or IP address is required");
  }
  // Port 0 takes the broker's default port.
  if (OutsideRange(d.port, 0, 65535)) report.Error("port", "port must be 1-65535");
  if (base::Status filter = CheckFilter(d.topic); !filter) {
    report.Error("topic", filter.error().Message());
  }
  if (OutsideRange(d.qos, 0, 2)) report.Error("qos", "QoS must be 0, 1 or 2");
  for (const std::string& target : d.writeDevices) {
    if (report.FindDevice(target) == nullptr) {
      report.Warning("writeDevices",
                     fmt::format("may write to {}, which is not a device of this design",
                                 base::Quote(target)));
    }
  }
}

base::Status CheckAddress(const project::Tag& t) {
  if (auto path = ParsePath(t.source.path); !path) return base::Fail(path.error());
  return {};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .deviceSignIns = SignIns,
     .checkAddress = CheckAddress,
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink("mqtt", d, 1883); }}));

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
