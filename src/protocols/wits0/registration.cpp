// WITS level 0 data systems over TCP (dialled or accepted) or a serial line: the source
// descriptor and the pushed driver, registered at program start with the run service of the
// shared serial lines.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/wits0/driver.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

adapter::Descriptor WitsDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "WITS Level 0",
      .version = "1.0.0",
      .description =
          "Receives WITS Level 0 drilling records over TCP or a serial line, actively (the "
          "gateway dials the data system) or passively (it listens). Addresses are the "
          "four-digit code, or record and item: 0108, or record=1 item=8. Read-only; nothing is "
          "ever requested.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host",
           .label = "Host / IP",
           .type = "string",
           .help = "Active mode: the data system to dial."},
          adapter::NumberField("port", "Port", kDefaultPort),
          {.key = "witsPassive",
           .label = "Passive (listen)",
           .type = "boolean",
           .defaultValue = false,
           .help = "On, the gateway binds and waits for the data system to connect to it."},
          {.key = "serialPort", .label = "Serial port", .type = "string"},
          adapter::NumberField("baud", "Baud", 9600),
      }};
}

const bool kWitsRegistered =
    base::MustRegister(sources::RegisterWith(WitsKind())) &&
    base::MustRegister(sources::AddRunService(kProtocol, linkstream::FileLines)) &&
    base::MustRegister(adapter::RegisterSource(WitsDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::wits0
