// DNP3 outstations over TCP or a serial line: the source descriptor and the read-only polled
// driver, registered at program start with the run service of the shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/dnp3/driver.hpp"
#include "protocols/linkstream/lines.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

adapter::Descriptor Dnp3Descriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "DNP3",
      .version = "1.0.0",
      .description =
          "Polls a DNP3 outstation over TCP or serial, as used in water, power and oil and gas. "
          "Addresses are points: AI3, BI0, CO2, or group:variation:index. Read-only.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string"},
          adapter::NumberField("port", "Port", kDefaultPort),
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          {.key = "baud",
           .label = "Baud rate",
           .type = "select",
           .defaultValue = 9600,
           .options = {"9600", "19200", "38400", "57600", "115200"}},
          adapter::NumberField("unitId", "Outstation address", 1, {}, true),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, "Rate limiting"),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000,
                               "Rate limiting"),
      }};
}

const bool kDnp3Registered =
    base::MustRegister(sources::RegisterWith(Dnp3Kind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(Dnp3Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
