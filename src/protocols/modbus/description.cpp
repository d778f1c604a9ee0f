// Modbus TCP, RTU and ASCII devices' descriptions: defaults, io-tag link, device rules and the
// shared link, registered at program start.
#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/modbus/config.hpp"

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

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

bool Outside(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low || value > high;
}

bool IsIpAddress(const std::string& text) {
  // inet_pton reads up to the first NUL byte; a host with one is no address, whatever precedes it.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void CheckTcpDevice(const project::Device& d, project::DeviceReport& report) {
  if (Blank(d.host)) {
    report.Error("host", "host / IP is required");
  } else if (!IsIpAddress(d.host) && d.host.find_first_of(" /:") != std::string::npos) {
    // An IPv6 address holds colons; a host with a port or a path behind it does not dial.
    report.Error("host",
                 fmt::format("{} is not a valid host name or IP address", base::Quote(d.host)));
  }
  if (Outside(d.port, 1, 65535)) report.Error("port", "port must be 1-65535");
  if (Outside(d.unitId, 0, 255)) report.Error("unitId", "Unit ID must be 0-255");
}

void CheckSerialDevice(const project::Device& d, project::DeviceReport& report) {
  if (Blank(d.serialPort)) report.Error("serialPort", "serial port is required");
  if (Outside(d.unitId, 1, 247)) report.Error("unitId", "slave ID must be 1-247");
  if (d.parity != "none" && d.parity != "even" && d.parity != "odd") {
    report.Error("parity", "parity must be none, even or odd");
  }
}

project::ProtocolDescription Serial(std::string name) {
  return {.name = std::move(name),
          .applyDefaults = SerialDefaults,
          .ioTagLink = project::IoTagLink::kSerial,
          .ioTagKeepsProtocol = true,
          .checkDevice = CheckSerialDevice,
          .sharesSerialLine = true,
          .opensSerialPort = true,
          .linkKey = project::SerialLink,
          .readOnlyInputRegisters = true};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol(
        {.name = kProtocolTCP,
         .applyDefaults = TcpDefaults,
         .ioTagLink = project::IoTagLink::kNetwork,
         .ioTagKeepsProtocol = true,
         .checkDevice = CheckTcpDevice,
         .linkKey = [](const project::Device& d) { return project::EndpointLink("tcp", d); },
         .readOnlyInputRegisters = true})) &&
    base::MustRegister(project::RegisterProtocol(Serial(kProtocolRTU))) &&
    base::MustRegister(project::RegisterProtocol(Serial(kProtocolASCII)));

}  // namespace
}  // namespace tarveloquin::protocols::modbus
