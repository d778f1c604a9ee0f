// Allen-Bradley SLC 500 and PLC-5 controllers over EtherNet/IP: the source descriptor and the
// polled driver, registered at program start.
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/pccc/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

adapter::Field PcccNumber(std::string key, std::string label, base::Json value,
                          std::string group = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = false,
          .defaultValue = std::move(value),
          .group = std::move(group)};
}

adapter::Descriptor PcccDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "AB PCCC / DF1-over-Ethernet",
      .version = "1.0.0",
      .description =
          "Polls Allen-Bradley SLC 500 and PLC-5 controllers. Addresses are file-based: N7:0, "
          "F8:3, L9:0, B3:0/2, T4:0.ACC. Writes tags marked writable, a bit by read-modify-write "
          "of its word.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          PcccNumber("port", "Port", 44818),
          PcccNumber("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          PcccNumber("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          PcccNumber("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kPcccRegistered = base::MustRegister(sources::RegisterPolled(PolledPccc())) &&
                             base::MustRegister(adapter::RegisterSource(PcccDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::pccc
