// GE Ethernet Global Data consumers: the source descriptor and the pushed driver, registered at
// program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/egd/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::egd {
namespace {

adapter::Descriptor EgdDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "GE EGD (Ethernet Global Data)",
      .version = "1.0.0",
      .description =
          "Receives GE Ethernet Global Data exchanges broadcast by a PLC. The gateway listens; "
          "the producer decides when to send, so a silent producer is reported stale rather "
          "than timing out. Addresses are exchange:offset, such as 1:0 or 12:20.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          adapter::NumberField("port", "Listen port", kDefaultPort, {}, true),
          {.key = "host",
           .label = "Bind address",
           .type = "string",
           .defaultValue = base::Json("0.0.0.0")},
          adapter::NumberField("limits.reconnectIntervalMs", "Rebind interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kEgdRegistered = base::MustRegister(sources::RegisterWith(EgdKind())) &&
                            base::MustRegister(adapter::RegisterSource(EgdDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::egd
