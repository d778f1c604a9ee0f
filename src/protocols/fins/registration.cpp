// Omron CJ, CS and NJ/NX controllers over FINS: the source descriptor and the polled driver,
// registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/fins/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::fins {
namespace {

adapter::Descriptor FinsDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Omron FINS",
      .version = "1.0.0",
      .description =
          "Polls Omron CJ, CS and NJ/NX PLCs over FINS/UDP or FINS/TCP. Addresses are memory "
          "areas: D100, CIO0, W10, H5, A100, and a bit as D100.03. Writes tags "
          "marked writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 9600),
          {.key = "transport",
           .label = "Transport",
           .type = "select",
           .defaultValue = base::Json("udp"),
           .options = {"udp", "tcp"}},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kFinsRegistered =
    base::MustRegister(sources::RegisterPolled(linkstream::PolledWords(Driver()))) &&
    base::MustRegister(adapter::RegisterSource(FinsDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::fins
