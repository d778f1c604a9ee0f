// Siemens S5 and older S7 CPs over RK512 on a 3964R serial line: the source descriptor and the
// polled driver, registered at program start with the run service of the shared serial lines (the
// description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/rk512/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

adapter::Descriptor Rk512Descriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Siemens RK512 (3964R)",
      .version = "1.0.0",
      .description =
          "Polls Siemens S5 and older S7 CP cards over RK512 with 3964R framing, on a serial "
          "line, and writes data words back (a SEND telegram). Addresses are data words, written "
          "the Siemens way: DB1.DW0. The telegram layer is reconstructed and has not been "
          "verified against a CP card.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "serialPort", .label = "Serial port", .type = "string", .required = true},
          adapter::NumberField("baud", "Baud", 9600),
          {.key = "parity", .label = "Parity", .type = "string", .defaultValue = "even"},
          adapter::NumberField("dataBits", "Data bits", 8),
          adapter::NumberField("stopBits", "Stop bits", 1),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kRk512Registered =
    base::MustRegister(sources::RegisterWith(Rk512Kind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(Rk512Descriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::rk512
