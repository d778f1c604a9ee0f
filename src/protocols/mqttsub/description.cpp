// The "mqtt-in" source's description: sign-in, device rules (the broker link's protection
// included), tag address check, the shared broker link and the tags a wildcard filter learns,
// registered at program start.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/mqttsub/filter.hpp"
#include "protocols/mqttsub/kept_text.hpp"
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
  if (OutsideRange(project::OwnInteger(d, kTextKiBKey), 0,
                   static_cast<std::int64_t>(kDeviceText >> 10))) {
    report.Error(std::string(kTextKiBKey),
                 fmt::format("the longest text must be 1-{} KiB (0 takes {})", kDeviceText >> 10,
                             kDefaultTextKiB));
  }
  for (const std::string& target : d.writeDevices) {
    if (report.FindDevice(target) == nullptr) {
      report.Warning("writeDevices",
                     fmt::format("may write to {}, which is not a device of this design",
                                 base::Quote(target)));
    }
  }
  descriptions::WarnUncheckedCertificate(d, report);
  // Whoever may publish on the broker writes to the devices; without TLS nobody can tell who.
  if (!d.writeDevices.empty() && !d.tls) {
    report.Warning("writeDevices",
                   "commands from this broker write to devices without TLS: turn TLS on and limit "
                   "who may publish there");
  }
}

// A filter with a wildcard takes whatever topics match it: the device publishes a tag for each.
bool LearnsTags(const project::Device& d) {
  return d.topic.find_first_of("+#") != std::string::npos;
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
     .linkKey = [](const project::Device& d) { return project::EndpointLink("mqtt", d, 1883); },
     .deviceSettings = {{.key = std::string(kTextKiBKey),
                         .kind = project::OwnSettingKind::kInteger}},
     .learnsTags = LearnsTags}));

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
