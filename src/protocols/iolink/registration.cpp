// IO-Link devices on a master's JSON interface: the source descriptor and the polled driver,
// registered at program start (the description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/iolink/driver.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

adapter::Descriptor IolinkDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "IO-Link (master JSON)",
      .version = "1.0.0",
      .description =
          "Reads a device on a port of an IO-Link master through the master's JSON REST interface. "
          "Addresses name a field of the process data (bitOffset 2 bitLength 14, or byte 0) or a "
          "parameter (index 64 subindex 0), with scale and offset. Tags marked writable write the "
          "output process data (setData) or a parameter.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Master host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "HTTP port", 80),
          adapter::NumberField("master", "Master number", 1),
          adapter::NumberField("portNumber", "Port number", 1),
          {.key = "deviceAlias",
           .label = "Device alias (optional)",
           .type = "string",
           .help = "When the master names its ports otherwise than master1port1."},
          {.key = "username",
           .label = "User name",
           .type = "string",
           .help = "The password is a secret: secrets set <device-id> password"},
          {.key = "password", .label = "Password", .type = "secret"},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
      }};
}

const bool kIolinkRegistered = base::MustRegister(sources::RegisterWith(IolinkKind())) &&
                               base::MustRegister(adapter::RegisterSource(IolinkDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::iolink
