// Siemens S7 CPUs over ISO-on-TCP: the source descriptor and the polled driver, registered at
// program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/s7/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

adapter::Descriptor S7Descriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Siemens S7",
      .version = "1.0.0",
      .description =
          "Polls Siemens S7-300, S7-400, S7-1200 and S7-1500 CPUs over ISO-on-TCP. Addresses "
          "are written the Siemens way: DB1.DBW20, M10.3, IW0, QB2, T5, C3. Writes data "
          "blocks, flags, outputs, timers and counters of tags marked writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 102),
          adapter::NumberField("rack", "Rack", 0, {}, true),
          adapter::NumberField("slot", "Slot", 2, {}, true),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kRegistered = base::MustRegister(sources::RegisterPolled(PolledS7())) &&
                         base::MustRegister(adapter::RegisterSource(S7Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::s7
