// Beckhoff TwinCAT 2 and 3 runtimes over ADS/AMS: the source descriptor and the polled driver,
// registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/twincat/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

adapter::Field TwincatNumber(std::string key, std::string label, base::Json value,
                             std::string group = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = false,
          .defaultValue = std::move(value),
          .group = std::move(group)};
}

adapter::Descriptor TwincatDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Beckhoff TwinCAT (ADS/AMS)",
      .version = "1.0.0",
      .description =
          "Polls Beckhoff TwinCAT 2 and 3 runtimes over ADS. Variables are symbolic: "
          "MAIN.fSpeed, GVL.Counter. The target needs an AMS route to this gateway. Writes tags "
          "marked writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          TwincatNumber("port", "Port", 48898),
          {.key = "targetNetId", .label = "Target AMS Net Id", .type = "string"},
          TwincatNumber("targetPort", "AMS port (851 for TwinCAT 3, 801 for TwinCAT 2)", 851),
          {.key = "sourceNetId",
           .label = "Source AMS Net Id (must match a route on the target)",
           .type = "string"},
          TwincatNumber("limits.timeoutMs", "Timeout (ms)", 5000, rate),
          TwincatNumber("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          TwincatNumber("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kTwincatRegistered = base::MustRegister(sources::RegisterPolled(PolledTwincat())) &&
                                base::MustRegister(adapter::RegisterSource(TwincatDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::twincat
