// The "snmp" source kind: its source descriptor and its driver factory, registered at program
// start (its description is in description.cpp). Its values are polled (traps come on top), so the
// stale-value watchdog covers its tags.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/snmp/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

adapter::Descriptor Describe() {
  using adapter::Field;
  const std::string rate = "Rate limiting";
  const std::string traps = "Traps";
  const std::string v3 = "Version 3";
  return {
      .name = std::string(kProtocol),
      .title = "SNMP",
      .version = "1.0.0",
      .description =
          "Polls SNMP agents on switches, UPSs, printers and industrial network gear. "
          "Addresses are OIDs, such as 1.3.6.1.2.1.1.3.0. Values arrive typed. "
          "Read-only.",
      .capabilities = {.connect = true, .read = true},
      .configSchema =
          {
              Field{.key = "host", .label = "Host / IP", .type = "string", .required = true},
              Field{.key = "port",
                    .label = "Port",
                    .type = "number",
                    .defaultValue = base::Json(161)},
              Field{.key = "version",
                    .label = "Version",
                    .type = "select",
                    .defaultValue = base::Json("2c"),
                    .options = {"2c", "1", "3"}},
              Field{.key = "community",
                    .label = "Community",
                    .type = "string",
                    .defaultValue = base::Json("public")},
              Field{.key = "limits.timeoutMs",
                    .label = "Timeout (ms)",
                    .type = "number",
                    .defaultValue = base::Json(3000),
                    .group = rate},
              Field{.key = "limits.retries",
                    .label = "Retries",
                    .type = "number",
                    .defaultValue = base::Json(1),
                    .group = rate},
              Field{.key = "limits.reconnectIntervalMs",
                    .label = "Retry interval (ms)",
                    .type = "number",
                    .defaultValue = base::Json(2000),
                    .group = rate},
              Field{.key = "trapPort",
                    .label = "Trap listen port (0 disables)",
                    .type = "number",
                    .defaultValue = base::Json(0),
                    .group = traps},
              Field{.key = "trapCommunity",
                    .label = "Accepted trap community (blank accepts any)",
                    .type = "string",
                    .group = traps},
              Field{.key = "username", .label = "User name", .type = "string", .group = v3},
              Field{.key = "securityLevel",
                    .label = "Security level",
                    .type = "select",
                    .defaultValue = base::Json("authPriv"),
                    .options = {"authPriv", "authNoPriv", "noAuthNoPriv"},
                    .group = v3},
              Field{.key = "authProtocol",
                    .label = "Authentication protocol",
                    .type = "select",
                    .defaultValue = base::Json("SHA"),
                    .options = {"SHA", "MD5"},
                    .group = v3},
              Field{.key = "authPassword",
                    .label = "Authentication pass phrase",
                    .type = "secret",
                    .help = "At least 8 characters; kept in the credential store",
                    .group = v3},
              Field{.key = "privProtocol",
                    .label = "Privacy protocol",
                    .type = "select",
                    .defaultValue = base::Json("AES"),
                    .options = {"AES", "DES"},
                    .group = v3},
              Field{.key = "privPassword",
                    .label = "Privacy pass phrase",
                    .type = "secret",
                    .help = "At least 8 characters; kept in the credential store",
                    .group = v3},
              Field{.key = "contextName", .label = "Context name", .type = "string", .group = v3},
          },
  };
}

const bool kRegistered = base::MustRegister(sources::RegisterWith(sources::DriverKind<DeviceConfig>{
                             .addressing = sources::Addressing::kText,
                             .protocols = {std::string(kProtocol)},
                             .parse = ConfigOf,
                             .make = NewDriver})) &&
                         base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::snmp
