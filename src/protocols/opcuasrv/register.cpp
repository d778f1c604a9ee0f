// Registers the "opcua" destination kind: descriptor, validator and factory.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/opcuasrv/config.hpp"
#include "protocols/opcuasrv/destination.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

adapter::Descriptor MakeDescriptor() {
  using adapter::Field;
  return {
      .name = "opcua",
      .title = "OPC UA Server",
      .version = "1.0.0",
      .description =
          "Exposes tags as OPC UA variables (value, data type, engineering unit, status "
          "code, source timestamp). Clients browse, read and subscribe, and write the "
          "tags marked writable back to their devices.",
      .capabilities = {.read = true, .write = true, .subscribe = true},
      .configSchema =
          {
              Field{.key = "host",
                    .label = "Listen address",
                    .type = "string",
                    .required = true,
                    .defaultValue = base::Json("127.0.0.1"),
                    .help = "0.0.0.0 accepts clients from the network",
                    .group = "Endpoint"},
              Field{.key = "port",
                    .label = "Port",
                    .type = "number",
                    .defaultValue = base::Json(4840),
                    .group = "Endpoint"},
              Field{.key = "advertisedHost",
                    .label = "Advertised host name",
                    .type = "string",
                    .help = "Host name or IP that clients use to reach this computer. Empty = this "
                            "computer's host name.",
                    .group = "Endpoint"},
              Field{.key = "serverName",
                    .label = "Server name",
                    .type = "string",
                    .defaultValue = base::Json("Veltrane"),
                    .group = "Endpoint"},
              Field{.key = "namespaceUri",
                    .label = "Namespace URI",
                    .type = "string",
                    .defaultValue = base::Json("urn:tarveloquin:gateway:tags"),
                    .help = "Node IDs are ns=<index of this namespace>;s=<Device>.<Tag>",
                    .group = "Endpoint"},
              Field{.key = "security",
                    .label = "Endpoint security",
                    .type = "select",
                    .defaultValue = base::Json("none"),
                    .options = {"none", "encrypted", "both"},
                    .help = "encrypted = Basic256Sha256 with Sign & Encrypt. User name login is "
                            "not available; clients connect anonymously.",
                    .group = "Security"},
              Field{.key = "certFile",
                    .label = "Certificate file (PEM)",
                    .type = "string",
                    .help = "Empty = the gateway generates and keeps its own self-signed "
                            "certificate",
                    .group = "Security"},
              Field{.key = "keyFile",
                    .label = "RSA private key file (PEM)",
                    .type = "string",
                    .group = "Security"},
          },
      .model = std::string(adapter::kModelServer),
  };
}

base::Result<std::unique_ptr<adapter::Destination>> MakeDestination(Config cfg,
                                                                    const adapter::Deps& deps) {
  return std::unique_ptr<adapter::Destination>(std::make_unique<Destination>(std::move(cfg), deps));
}

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = MakeDescriptor(), .parse = Parse, .check = Check, .make = MakeDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
