// The "opcua-client" source: its source descriptor and its driver (the generic polled driver),
// registered at program start (its description is in description.cpp). Its values are polled, so
// the stale-value watchdog covers its tags.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

adapter::Descriptor Describe() {
  using adapter::Field;
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "OPC UA Client",
      .version = "1.0.0",
      .description =
          "Reads variables from an OPC UA server: a PLC, a SCADA, a machine controller or another "
          "gateway. Addresses are node ids, such as ns=2;s=Pump.Speed. Anonymous or user name; "
          "None, Sign or SignAndEncrypt (the server must trust the gateway's certificate). Writes "
          "tags marked writable, as the variable's own data type.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema =
          {
              Field{.key = "host", .label = "Host / IP", .type = "string", .required = true},
              Field{.key = "port",
                    .label = "Port",
                    .type = "number",
                    .defaultValue = base::Json(kDefaultPort)},
              Field{.key = "path",
                    .label = "Endpoint path",
                    .type = "string",
                    .help = "The part after host:port, e.g. /PumpHouse; empty for most servers"},
              Field{.key = "securityMode",
                    .label = "Security mode",
                    .type = "select",
                    .defaultValue = base::Json("None"),
                    .options = {"None", "Sign", "SignAndEncrypt"}},
              Field{.key = "securityPolicy",
                    .label = "Security policy",
                    .type = "select",
                    .defaultValue = base::Json("None"),
                    .options = {"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                "Aes256_Sha256_RsaPss"}},
              Field{.key = "trustOnFirstUse",
                    .label = "Trust the server's certificate on first use",
                    .type = "boolean",
                    .defaultValue = base::Json(false),
                    .help = "Off: Sign, SignAndEncrypt and a user name over None connect only "
                            "to a server whose certificate is in pki/opcua-client/trusted of the "
                            "data directory. "
                            "On: the first certificate the server presents is trusted; a "
                            "different one later is refused"},
              Field{.key = "username",
                    .label = "User name",
                    .type = "string",
                    .help = "Empty signs in anonymously. The password is a secret: secrets set "
                            "<device-id> password"},
              Field{.key = "limits.timeoutMs",
                    .label = "Timeout (ms)",
                    .type = "number",
                    .defaultValue = base::Json(3000),
                    .group = rate},
              Field{.key = "limits.reconnectIntervalMs",
                    .label = "Reconnect interval (ms)",
                    .type = "number",
                    .defaultValue = base::Json(2000),
                    .group = rate},
              Field{.key = "limits.maxBackoffMs",
                    .label = "Maximum backoff (ms)",
                    .type = "number",
                    .defaultValue = base::Json(60000),
                    .group = rate},
          },
  };
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(sources::DriverKind<Config>{
        .addressing = sources::Addressing::kText,
        .protocols = {std::string(kProtocol)},
        .parse = [](const project::Device& d) -> base::Result<Config> { return ConfigOf(d); },
        .make =
            [](const project::Project& project, std::vector<sources::Configured<Config>> devices,
               const sources::Deps& deps) {
              return sources::NewPolled(SpecFor(deps), project, std::move(devices), deps);
            }})) &&
    base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
