// Modbus TCP, RTU and ASCII devices.
#include "base/registry.hpp"
#include "project/catalogue.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

void TcpDefaults(project::Device& d) {
  if (d.port == 0) d.port = 502;
}

void SerialDefaults(project::Device& d) {
  if (d.baud == 0) d.baud = 9600;
  if (d.dataBits == 0) d.dataBits = 8;
  if (d.stopBits == 0) d.stopBits = 1;
  if (d.parity.empty()) d.parity = "none";
}

project::ProtocolDescription Serial(std::string name) {
  return {.name = std::move(name),
          .applyDefaults = SerialDefaults,
          .ioTagLink = project::IoTagLink::kSerial,
          .ioTagKeepsProtocol = true};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "modbus-tcp",
                                                  .applyDefaults = TcpDefaults,
                                                  .ioTagLink = project::IoTagLink::kNetwork,
                                                  .ioTagKeepsProtocol = true})) &&
    base::MustRegister(project::RegisterProtocol(Serial("modbus-rtu"))) &&
    base::MustRegister(project::RegisterProtocol(Serial("modbus-ascii")));

}  // namespace
}  // namespace tarveloquin::protocols::modbus
