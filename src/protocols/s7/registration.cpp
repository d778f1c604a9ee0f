// Siemens S7 CPUs over ISO-on-TCP: the source descriptor and the polled driver, registered at
// program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/s7/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

adapter::Field S7Number(std::string key, std::string label, bool required, base::Json value,
                        std::string group = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = required,
          .defaultValue = std::move(value),
          .group = std::move(group)};
}

adapter::Descriptor S7Descriptor() {
  const std::string rate = "Rate limiting";
  return {.name = std::string(kProtocol),
          .title = "Siemens S7",
          .version = "1.0.0",
          .description =
              "Polls Siemens S7-300, S7-400, S7-1200 and S7-1500 CPUs over ISO-on-TCP. Addresses "
              "are written the Siemens way: DB1.DBW20, M10.3, IW0, QB2, T5, C3. Writes data "
              "blocks, flags, outputs, timers and counters of tags marked writable.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "host", .label = "Host / IP", .type = "string", .required = true},
              S7Number("port", "Port", false, 102),
              S7Number("rack", "Rack", true, 0),
              S7Number("slot", "Slot", true, 2),
              S7Number("limits.timeoutMs", "Timeout (ms)", false, 5000, rate),
              S7Number("limits.reconnectIntervalMs", "Reconnect interval (ms)", false, 2000, rate),
              S7Number("limits.maxBackoffMs", "Maximum backoff (ms)", false, 60000, rate),
          }};
}

const bool kRegistered = base::MustRegister(sources::RegisterPolled(PolledS7())) &&
                         base::MustRegister(adapter::RegisterSource(S7Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::s7
