#include "project/converter_rules.hpp"

#include <arpa/inet.h>

#include <set>

#include "base/text.hpp"

namespace tarveloquin::project {

namespace {

bool IsIpAddress(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

void Normalize(Converter& c) {
  if (c.transport.empty()) c.transport = "tcp";
  if (c.bind.empty()) c.bind = kConverterDefaultBind;
  if (c.listenPort == 0) c.listenPort = kConverterDefaultPort;
  if (c.maxClients <= 0) c.maxClients = 8;
  if (c.framing.empty()) c.framing = "modbus-rtu";
  if (c.baud == 0) c.baud = 9600;
  if (c.dataBits == 0) c.dataBits = 8;
  if (c.stopBits == 0) c.stopBits = 1;
  if (c.parity.empty()) c.parity = "none";
  if (c.timeoutMs <= 0) c.timeoutMs = 1000;
}

std::string Address(const Converter& c) {
  std::string port = std::to_string(c.listenPort);
  if (c.bind.find(':') != std::string::npos) return "[" + c.bind + "]:" + port;
  return c.bind + ":" + port;
}

std::optional<std::uint8_t> MapUnit(const Converter& c, std::uint8_t unit) {
  if (c.unitMap.empty()) return unit;
  for (const UnitMapping& m : c.unitMap) {
    // Validate keeps `to` within 1..247 before a converter runs; the low byte is what the
    // serial frame can carry in any case.
    if (m.from == unit) return static_cast<std::uint8_t>(m.to & 0xFF);
  }
  return std::nullopt;
}

base::Status Validate(const Converter& c) {
  const std::string& name = c.name.empty() ? std::string("converter") : c.name;
  if (!c.transport.empty() && c.transport != "tcp" && c.transport != "udp") {
    return base::Failf("{}: transport {} is neither tcp nor udp", name, base::Quote(c.transport));
  }
  if (c.listenPort < 1 || c.listenPort > 65535) {
    return base::Failf("{}: listen port {} is not between 1 and 65535", name, c.listenPort);
  }
  if (!c.bind.empty() && c.bind != "0.0.0.0" && c.bind != "::" && !IsIpAddress(c.bind)) {
    return base::Failf("{}: bind address {} is not an IP address", name, base::Quote(c.bind));
  }
  if (!c.framing.empty() && c.framing != "modbus-rtu" && c.framing != "modbus-ascii") {
    return base::Failf("{}: framing {} is neither {} nor {}", name, base::Quote(c.framing),
                       "modbus-rtu", "modbus-ascii");
  }
  if (base::TrimSpace(c.serialPort).empty()) {
    return base::Failf("{}: no serial port, so there is nothing to convert", name);
  }
  if (!c.parity.empty() && c.parity != "none" && c.parity != "even" && c.parity != "odd") {
    return base::Failf("{}: parity {} is not none, even or odd", name, base::Quote(c.parity));
  }
  std::set<std::int64_t> seen;
  for (const UnitMapping& m : c.unitMap) {
    if (m.from < 0 || m.from > 255) {
      return base::Failf("{}: incoming Unit ID {} is not between 0 and 255", name, m.from);
    }
    if (m.to < 1 || m.to > 247) {
      return base::Failf("{}: slave ID {} is not between 1 and 247", name, m.to);
    }
    if (!seen.insert(m.from).second) {
      return base::Failf("{}: Unit ID {} is mapped twice", name, m.from);
    }
  }
  return {};
}

}  // namespace tarveloquin::project
