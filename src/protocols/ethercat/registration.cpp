// EtherCAT slaves read and written by CoE object or register: the source descriptor and the polled
// driver, registered at program start.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/ethercat/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

adapter::Field SlavePositionField() {
  adapter::Field f = adapter::NumberField("unitId", "Slave position", 0);
  f.help = "0 is the first slave after the master.";
  return f;
}

adapter::Descriptor EthercatDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "EtherCAT (CoE + registers)",
      .version = "1.0.0",
      .description =
          "Reads and writes CoE objects (0x6000/1) and ESC registers (register 0x1100 length 2) of "
          "a slave on an EtherCAT ring, on a raw Ethernet interface with nothing else on it "
          "(Linux). The slave is its position on the ring, the unit id. Not a cyclic IO master.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "interface",
           .label = "Ethernet interface",
           .type = "string",
           .required = true,
           .defaultValue = "eth1"},
          SlavePositionField(),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 2000, "Rate limiting"),
      }};
}

const bool kEthercatRegistered = base::MustRegister(sources::RegisterPolled(PolledEthercat())) &&
                                 base::MustRegister(adapter::RegisterSource(EthercatDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
