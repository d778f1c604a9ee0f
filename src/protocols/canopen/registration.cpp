// CANopen nodes on a CAN interface: the source descriptor and the polled driver, registered at
// program start (the description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/canopen/driver.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

adapter::Descriptor CanopenDescriptor() {
  adapter::Field node = adapter::NumberField("unitId", "Node id", 1, {}, true);
  node.help = "1-127";
  return {
      .name = std::string(kProtocol),
      .title = "CANopen",
      .version = "1.0.0",
      .description =
          "CiA 301 master for a node on a SocketCAN interface (Linux). Addresses are object "
          "dictionary entries, index/subindex in hex as the EDS lists them (0x6401/1), read and "
          "written by SDO; or a byte of a transmit PDO (tpdo1 byte 0) as the node sends it. The "
          "node id is the unit id.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "interface",
           .label = "CAN interface",
           .type = "string",
           .required = true,
           .defaultValue = "can0"},
          std::move(node),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 2000, "Rate limiting"),
      }};
}

const bool kCanopenRegistered = base::MustRegister(sources::RegisterWith(CanopenKind())) &&
                                base::MustRegister(adapter::RegisterSource(CanopenDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::canopen
