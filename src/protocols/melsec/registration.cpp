// Mitsubishi controllers over the MC protocol (3E frame, binary): the source descriptor and the
// polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/melsec/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

adapter::Descriptor MelsecDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Mitsubishi MELSEC MC",
      .version = "1.0.0",
      .description =
          "Polls Mitsubishi PLCs over the MELSEC Communication protocol (MC 3E). Addresses "
          "are device codes: D100, W1A, R0, M50, X1F, Y20, B3, L0. Writes tags marked "
          "writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 5007),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kMelsecRegistered =
    base::MustRegister(sources::RegisterPolled(linkstream::PolledWords(Driver()))) &&
    base::MustRegister(adapter::RegisterSource(MelsecDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::melsec
