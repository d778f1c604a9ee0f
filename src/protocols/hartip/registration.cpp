// HART field devices over HART-IP: the source descriptor and the polled driver, registered at
// program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/hartip/driver.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

adapter::Descriptor HartIpDescriptor() {
  adapter::Field polling = adapter::NumberField("pollingAddress", "Polling address", 0);
  polling.help = "Where command 0 learns the device's unique address; 0 on a point-to-point loop.";
  return {
      .name = std::string(kProtocol),
      .title = "HART-IP",
      .version = "1.0.0",
      .description =
          "HART universal commands over TCP 5094 to a field device, through a HART-IP device, a "
          "WirelessHART gateway or a multiplexer. Addresses: variable 0 (a device variable by "
          "code), pv, current, percent, dynamic 1, longTag, message, tag, descriptor. Tags "
          "marked writable write the long tag, the message, the tag or the descriptor; the "
          "measurements and device variables are read-only.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 5094),
          std::move(polling),
          {.key = "address",
           .label = "Unique address (optional)",
           .type = "string",
           .help = "Device type and id in hex (26A1-123456); skips the discovery."},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
      }};
}

const bool kHartIpRegistered = base::MustRegister(sources::RegisterWith(HartIpKind())) &&
                               base::MustRegister(adapter::RegisterSource(HartIpDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::hartip
