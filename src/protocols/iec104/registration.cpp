// The "iec104" source: its descriptor and the polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/iec104/driver.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

adapter::Field Iec104Number(std::string key, std::string label, std::optional<base::Json> value,
                            std::string group = {}, std::string help = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .defaultValue = std::move(value),
          .help = std::move(help),
          .group = std::move(group)};
}

adapter::Descriptor Iec104Descriptor() {
  return {.name = std::string(kProtocol),
          .title = "IEC 60870-5-104",
          .version = "1.0.0",
          .description =
              "Controlling station for an IEC 60870-5-104 outstation (RTU, protection relay, "
              "substation gateway). Addresses are information object addresses: IOA 201; add "
              "double for a double point, scaled or normalized for a set point form, select for "
              "select-before-operate. The station is interrogated on connect and every minute; "
              "values it reports on its own arrive in between. Tags marked writable send single, "
              "double and set-point commands.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "host", .label = "Host / IP", .type = "string", .required = true},
              Iec104Number("port", "Port", 2404),
              Iec104Number("commonAddress", "Common address of ASDU", 1),
              Iec104Number("originator", "Originator address", 0),
              Iec104Number("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting",
                           "The standard's t1; never less than 5 s here."),
          }};
}

const bool kIec104Registered = base::MustRegister(sources::RegisterWith(Iec104Kind())) &&
                               base::MustRegister(adapter::RegisterSource(Iec104Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::iec104
