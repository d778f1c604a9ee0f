// Registers the "mqtt" destination kind: descriptor, validator, factory (its description is in
// description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/mqtt/config.hpp"
#include "protocols/mqtt/destination.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

adapter::Descriptor MakeDescriptor() {
  using adapter::Field;
  return {
      .name = "mqtt",
      .title = "MQTT",
      .version = "1.0.0",
      .description =
          "Publishes normalized tags to an MQTT broker (mqtt:// or mqtts://), and takes "
          "writes for the tags marked writable on a command topic per tag.",
      .capabilities = {.connect = true, .write = true, .subscribe = true, .publish = true},
      .configSchema =
          {
              Field{.key = "brokerUrl",
                    .label = "Broker URL",
                    .type = "string",
                    .required = true,
                    .defaultValue = base::Json("mqtt://localhost:1883"),
                    .help = "mqtt://host:1883 or mqtts://host:8883",
                    .group = "Connection"},
              Field{.key = "clientId",
                    .label = "Client ID",
                    .type = "string",
                    .defaultValue = base::Json("tarveloquin-gateway"),
                    .group = "Connection"},
              Field{
                  .key = "username", .label = "Username", .type = "string", .group = "Connection"},
              Field{
                  .key = "password", .label = "Password", .type = "secret", .group = "Connection"},
              Field{.key = "keepAliveSec",
                    .label = "Keep alive (s)",
                    .type = "number",
                    .defaultValue = base::Json(30),
                    .group = "Connection"},
              Field{.key = "baseTopic",
                    .label = "Base topic",
                    .type = "string",
                    .help = "Optional prefix for every route topic, e.g. plant1",
                    .group = "Publishing"},
              Field{.key = "qos",
                    .label = "QoS",
                    .type = "select",
                    .defaultValue = base::Json(1),
                    .options = {"0", "1", "2"},
                    .group = "Publishing"},
              Field{.key = "retain",
                    .label = "Retain",
                    .type = "boolean",
                    .defaultValue = base::Json(false),
                    .group = "Publishing"},
              Field{.key = "commands",
                    .label = "Accept writes on command topics",
                    .type = "boolean",
                    .defaultValue = base::Json(true),
                    .help = "Each writable tag routed here gets <base>/<prefix>/<device>/<tag>; a "
                            "value published there is written to the device and the outcome is "
                            "published on .../result",
                    .group = "Commands"},
              Field{.key = "commandPrefix",
                    .label = "Command topic prefix",
                    .type = "string",
                    .defaultValue = base::Json("tarveloquin/write"),
                    .group = "Commands"},
              Field{.key = "caCert",
                    .label = "CA certificate (PEM)",
                    .type = "text",
                    .help = "Leave empty to use the system trust store",
                    .group = "TLS"},
              Field{.key = "clientCert",
                    .label = "Client certificate (PEM)",
                    .type = "text",
                    .group = "TLS"},
              Field{.key = "clientKey",
                    .label = "Private key (PEM)",
                    .type = "secret",
                    .group = "TLS"},
              Field{.key = "tlsInsecureSkipVerify",
                    .label = "Skip certificate validation (testing only)",
                    .type = "boolean",
                    .defaultValue = base::Json(false),
                    .group = "TLS"},
          },
      .model = std::string(adapter::kModelMessage),
  };
}

// A configuration that does not read is one finding on "config".
base::Result<Config> ParseConfig(const base::Json& raw) {
  auto cfg = Parse(raw);
  if (!cfg) return base::Fail(adapter::ConfigDecodeError(cfg.error()));
  return cfg;
}

base::Result<std::unique_ptr<adapter::Destination>> MakeDestination(Config cfg,
                                                                    const adapter::Deps& deps) {
  auto d = Destination::Make(std::move(cfg), deps);
  if (!d) return base::Fail(std::move(d.error()));
  return std::unique_ptr<adapter::Destination>(std::move(*d));
}

const bool kRegistered = base::MustRegister(
    adapter::RegisterDestination(adapter::DestinationKind<Config>{.descriptor = MakeDescriptor(),
                                                                  .parse = ParseConfig,
                                                                  .check = Check,
                                                                  .make = MakeDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
