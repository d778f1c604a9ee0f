// Allen-Bradley ControlLogix and CompactLogix controllers over EtherNet/IP: the source descriptor
// and the polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/abcip/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

adapter::Descriptor AbcipDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Allen-Bradley (CIP / EtherNet/IP)",
      .version = "1.0.0",
      .description =
          "Polls Allen-Bradley ControlLogix and CompactLogix controllers over EtherNet/IP. Tags "
          "are named, not numbered: MotorSpeed, Recipe[3], Motor.Speed, "
          "Program:MainProgram.Count. Writes tags marked writable, as the controller's own type.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 44818),
          adapter::NumberField("slot", "Backplane slot", 0, {}, true),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kAbcipRegistered = base::MustRegister(sources::RegisterPolled(PolledAbcip())) &&
                              base::MustRegister(adapter::RegisterSource(AbcipDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::abcip
