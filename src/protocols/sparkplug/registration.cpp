// The "sparkplug" source kind: its driver and source descriptor, registered at program start (its
// description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/sparkplug/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

adapter::Field Text(std::string key, std::string label, bool required = false,
                    std::string help = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "string",
          .required = required,
          .help = std::move(help)};
}

adapter::Field Flag(std::string key, std::string label) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "boolean",
          .defaultValue = base::Json(false)};
}

adapter::Descriptor SourceDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "Sparkplug B (host)",
      .version = "1.0.0",
      .description =
          "A Sparkplug B host application on an MQTT broker: follows edge nodes and devices "
          "through births, data and deaths, publishes STATE under the host id. Addresses are "
          "group/node/device/metric, as the birth certificate names them (device empty for a "
          "node metric). Tags marked writable send NCMD or DCMD.",
      .capabilities = {.connect = true, .read = true, .write = true, .subscribe = true},
      .configSchema =
          {
              Text("host", "Broker host", true),
              {.key = "port", .label = "Port", .type = "number", .defaultValue = base::Json(1883)},
              Flag("tls", "Use TLS (mqtts)"),
              Flag("tlsInsecureSkipVerify", "Skip certificate check (testing only)"),
              Text("clientId", "Client ID"),
              Text("username", "User name"),
              {.key = "password", .label = "Password", .type = "secret"},
              Text("hostId", "Host ID", false,
                   "Published as spBv1.0/STATE/<host id>; empty publishes no STATE."),
              Text("group", "Sparkplug group", false,
                   "Follow one group only; empty follows every group on the broker."),
          },
  };
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(
        sources::DriverKind<DeviceSettings>{.addressing = sources::Addressing::kText,
                                            .protocols = {std::string(kProtocol)},
                                            .parse = SettingsOf,
                                            .make = NewDriver})) &&
    // Values arrive when the edge nodes send them: no stale-value watchdog.
    base::MustRegister(sources::MarkEventDriven({std::string(kProtocol)})) &&
    base::MustRegister(adapter::RegisterSource(SourceDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
