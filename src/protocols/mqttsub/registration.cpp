// The "mqtt-in" source: its protocol description (defaults, sign-in, device rules, tag address
// check), its form and its driver, registered at program start. Its values are pushed by the
// broker and are not watched for staleness.
#include <fmt/format.h>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/mqttsub/filter.hpp"
#include "protocols/mqttsub/path.hpp"
#include "protocols/mqttsub/session.hpp"
#include "sources/registry.hpp"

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

adapter::Field Text(std::string key, std::string label, std::string group, bool required = false,
                    std::optional<base::Json> defaultValue = std::nullopt) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "string",
          .required = required,
          .defaultValue = std::move(defaultValue),
          .group = std::move(group)};
}

adapter::Descriptor Describe() {
  const std::string connection = "Connection";
  const std::string subscription = "Subscription";
  return {
      .name = std::string(kProtocol),
      .title = "MQTT in (subscribe)",
      .version = "1.0.0",
      .description =
          "Subscribes to a broker's topic filter. Each tag names the topic its value arrives on "
          "(full, or relative to the filter's fixed part) and, for a JSON object, the field that "
          "holds it; a wildcard filter with no tags makes a tag per topic as messages arrive. A "
          "message on <fixed part>/<Device>/<Tag> writes to a device the node is wired into; the "
          "outcome is published on the same topic with /result.",
      .capabilities = {.connect = true, .read = true, .write = true, .subscribe = true},
      .configSchema = {
          Text("host", "Broker host", connection, true),
          {.key = "port",
           .label = "Port",
           .type = "number",
           .defaultValue = base::Json(1883),
           .group = connection},
          {.key = "tls",
           .label = "Use TLS (mqtts)",
           .type = "boolean",
           .defaultValue = base::Json(false),
           .group = connection},
          {.key = "tlsInsecureSkipVerify",
           .label = "Skip certificate check (testing only)",
           .type = "boolean",
           .defaultValue = base::Json(false),
           .group = connection},
          Text("clientId", "Client ID", connection),
          Text("username", "User name", connection),
          {.key = "password", .label = "Password", .type = "secret", .group = connection},
          Text("topic", "Topic filter", subscription, true, base::Json("cmd/#")),
          {.key = "qos",
           .label = "QoS",
           .type = "select",
           .defaultValue = base::Json(1),
           .options = {"0", "1", "2"},
           .group = subscription},
      }};
}

// The driver reads nothing of a device beyond its record; the sessions' shared parts are made
// with the driver, from the design.
struct Unparsed {};

const bool kRegistered =
    base::MustRegister(project::RegisterProtocol(
        {.name = std::string(kProtocol),
         .deviceSignIns = SignIns,
         .checkAddress = CheckAddress,
         .checkDevice = CheckDevice,
         .linkKey =
             [](const project::Device& d) { return project::EndpointLink("mqtt", d, 1883); }})) &&
    base::MustRegister(sources::RegisterWith(sources::DriverKind<Unparsed>{
        .addressing = sources::Addressing::kText,
        .protocols = {std::string(kProtocol)},
        .parse = [](const project::Device&) -> base::Result<Unparsed> { return Unparsed{}; },
        .make =
            [](const project::Project& project,
               std::vector<sources::Configured<Unparsed>> configured, const sources::Deps& deps) {
              std::vector<project::Device> devices;
              devices.reserve(configured.size());
              for (auto& c : configured) devices.push_back(std::move(c.device));
              return NewDriver(project, devices, deps);
            }})) &&
    base::MustRegister(sources::MarkEventDriven({std::string(kProtocol)})) &&
    base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
