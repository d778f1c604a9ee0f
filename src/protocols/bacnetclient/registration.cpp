// BACnet/IP controllers as a source: the descriptor and the polled driver, registered at program
// start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/bacnetclient/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

adapter::Descriptor BacnetClientDescriptor() {
  const std::string rate = "Rate limiting";
  return {.name = std::string(kProtocol),
          .title = "BACnet/IP Client",
          .version = "1.0.0",
          .description =
              "Reads properties from BACnet/IP controllers, for pulling a building management "
              "system into the plant. Addresses are object:instance.property, such as "
              "analog-input:1. Writes tags marked writable as the property's own type, at the "
              "configured priority.",
          .capabilities = {.connect = true, .read = true, .write = true},
          .configSchema = {
              {.key = "host", .label = "Device host / IP", .type = "string", .required = true},
              adapter::NumberField("port", "Port", 47808),
              adapter::NumberField("unitId", "Device instance", 0),
              adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
              adapter::NumberField("limits.reconnectIntervalMs", "Retry interval (ms)", 2000, rate),
          }};
}

const bool kBacnetClientRegistered =
    base::MustRegister(sources::RegisterWith(BacnetKind())) &&
    base::MustRegister(adapter::RegisterSource(BacnetClientDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
