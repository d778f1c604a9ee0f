// Siemens S7 CPUs over ISO-on-TCP: the protocol description, the source descriptor and the
// polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/s7/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

void CheckS7Device(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host or IP address is required");
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  if (d.slot < 0 || d.slot > 31) report.Error("slot", "slot must be 0-31");
  if (d.rack < 0 || d.rack > 7) report.Error("rack", "rack must be 0-7");
}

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

const bool kRegistered =
    base::MustRegister(sources::RegisterPolled(PolledS7())) &&
    base::MustRegister(adapter::RegisterSource(S7Descriptor())) &&
    base::MustRegister(project::RegisterProtocol(
        {.name = std::string(kProtocol),
         .checkAddress = [](const project::Tag& t) -> base::Status {
           if (auto a = ParseAddr(t.source.path); !a) return base::Fail(std::move(a.error()));
           return {};
         },
         .checkDevice = CheckS7Device,
         .linkKey = [](const project::Device& d) { return project::EndpointLink("s7", d, 102); }}));

}  // namespace
}  // namespace tarveloquin::protocols::s7
