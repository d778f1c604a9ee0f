// PROFINET IO devices read beside their controller: the source descriptor and the polled
// driver, registered at program start.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/profinet/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

adapter::Descriptor ProfinetDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "PROFINET (DCP + records)",
      .version = "1.0.0",
      .description =
          "Reads a PROFINET device's IO data as records, beside its controller: DCP finds the "
          "device by station name, MAC or IP on a raw Ethernet interface (Linux), Read Implicit "
          "reads a submodule's input or output data. Addresses: slot 1 subslot 1 byte 0, with "
          "outputs for the output data. Not an IO controller; read-only.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "interface",
           .label = "Ethernet interface",
           .type = "string",
           .required = true,
           .defaultValue = "eth0"},
          {.key = "station",
           .label = "Station name",
           .type = "string",
           .help = "The device's DCP name; or give its MAC or IP."},
          {.key = "mac", .label = "MAC (optional)", .type = "string"},
          {.key = "host", .label = "IP (optional)", .type = "string"},
          adapter::NumberField("port", "RPC port", 34964),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 2000, "Rate limiting"),
      }};
}

const bool kProfinetRegistered = base::MustRegister(sources::RegisterPolled(PolledProfinet())) &&
                                 base::MustRegister(adapter::RegisterSource(ProfinetDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::profinet
