// The "mqtt-in" source: its form and its driver, registered at program start (its description is
// in description.cpp). Its values are pushed by the broker and are not watched for staleness.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/mqttsub/session.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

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
          {.key = std::string(kTextKiBKey),
           .label = "Longest text (KiB)",
           .type = "number",
           .defaultValue = base::Json(kDefaultTextKiB),
           .help = "The longest text a message may give a tag; a longer one is dropped with a "
                   "warning. The device's tags keep at most 16 MiB of text together.",
           .group = subscription},
      }};
}

// The driver reads nothing of a device beyond its record; the sessions' shared parts are made
// with the driver, from the design.
struct Unparsed {};

const bool kRegistered =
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
