// The device section: for each device its identifier, its name, the connection settings its
// protocol needs, its shared link and its limits.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "protocols/mqttsub/filter.hpp"
#include "sources/registry.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

using project::Device;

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

void Error(Pass& pass, const Device& d, std::string_view field, std::string message) {
  pass.Error(kScopeDevice, d.id, d.name, field, std::move(message));
}

void HostRequired(Pass& pass, const Device& d, std::string_view message) {
  if (Blank(d.host)) Error(pass, d, "host", std::string(message));
}

void ModbusTcp(Pass& pass, const Device& d) {
  if (Blank(d.host)) {
    Error(pass, d, "host", "host / IP is required");
  } else if (!IsIpAddress(d.host) && d.host.find_first_of(" /:") != std::string::npos) {
    // An IPv6 address holds colons; a host with a port or a path behind it does not dial.
    Error(pass, d, "host",
          fmt::format("{} is not a valid host name or IP address", base::Quote(d.host)));
  }
  if (Outside(d.port, 1, 65535)) Error(pass, d, "port", "port must be 1-65535");
  if (Outside(d.unitId, 0, 255)) Error(pass, d, "unitId", "Unit ID must be 0-255");
}

void ModbusSerial(Pass& pass, const Device& d) {
  if (Blank(d.serialPort)) Error(pass, d, "serialPort", "serial port is required");
  if (Outside(d.unitId, 1, 247)) Error(pass, d, "unitId", "slave ID must be 1-247");
  if (d.parity != "none" && d.parity != "even" && d.parity != "odd") {
    Error(pass, d, "parity", "parity must be none, even or odd");
  }
  CheckSerialLine(pass, d);
}

void SiemensS7(Pass& pass, const Device& d) {
  HostRequired(pass, d, "host or IP address is required");
  if (Outside(d.slot, 0, 31)) Error(pass, d, "slot", "slot must be 0-31");
  if (Outside(d.rack, 0, 7)) Error(pass, d, "rack", "rack must be 0-7");
}

void LogixCip(Pass& pass, const Device& d) {
  HostRequired(pass, d, "host or IP address is required");
  if (Outside(d.slot, 0, 31)) Error(pass, d, "slot", "backplane slot must be 0-31");
}

void NeedsHost(Pass& pass, const Device& d) {
  HostRequired(pass, d, "host or IP address is required");
}

void NeedsHostOrIp(Pass& pass, const Device& d) { HostRequired(pass, d, "host / IP is required"); }

void SerialOrHost(Pass& pass, const Device& d) {
  if (Blank(d.serialPort) && Blank(d.host)) {
    Error(pass, d, "serialPort", "a serial port or a host is required");
  }
}

void HostOrSerial(Pass& pass, const Device& d) {
  if (Blank(d.serialPort) && Blank(d.host)) {
    Error(pass, d, "host", "a host or a serial port is required");
  }
}

void Rk512(Pass& pass, const Device& d) {
  if (Blank(d.serialPort)) {
    Error(pass, d, "serialPort", "a serial port is required; RK512 has no TCP form");
  }
}

void DirectNet(Pass& pass, const Device& d) {
  if (Blank(d.serialPort)) {
    Error(pass, d, "serialPort", "a serial port is required; DirectNET has no TCP form");
  }
  if (Outside(d.unitId, 1, 90)) {
    Error(pass, d, "unitId", "the DirectNET station address must be 1-90");
  }
}

void MBus(Pass& pass, const Device& d) {
  if (Blank(d.serialPort)) {
    Error(pass, d, "serialPort", "a serial port is required; this is wired M-Bus");
  }
  if (Outside(d.unitId, 1, 250)) {
    Error(pass, d, "unitId", "the M-Bus primary address must be 1-250");
  }
}

void Egd(Pass& pass, const Device& d) {
  if (Outside(d.port, 1, 65535)) Error(pass, d, "port", "listen port must be 1-65535");
}

void Wits0(Pass& pass, const Device& d) {
  if (Blank(d.serialPort) && Blank(d.host) && d.port == 0) {
    Error(pass, d, "host", "a host to dial, a serial port, or a port to listen on is required");
  }
}

void MqttIn(Pass& pass, const Device& d) {
  HostRequired(pass, d, "the broker's host name or IP address is required");
  // Port 0 takes the broker's default port.
  if (Outside(d.port, 0, 65535)) Error(pass, d, "port", "port must be 1-65535");
  if (base::Status filter = protocols::mqttsub::CheckFilter(d.topic); !filter) {
    Error(pass, d, "topic", filter.error().Message());
  }
  if (Outside(d.qos, 0, 2)) Error(pass, d, "qos", "QoS must be 0, 1 or 2");
  for (const std::string& target : d.writeDevices) {
    if (pass.index.Device(target) == nullptr) {
      pass.Warning(kScopeDevice, d.id, d.name, "writeDevices",
                   fmt::format("may write to {}, which is not a device of this design",
                               base::Quote(target)));
    }
  }
}

using Rules = void (*)(Pass&, const Device&);

// The connection rules of each protocol id that has any; other ids are only checked for a driver.
const std::map<std::string, Rules, std::less<>>& ProtocolRules() {
  static const std::map<std::string, Rules, std::less<>> kRules = {
      {"modbus-tcp", ModbusTcp},
      {"modbus-rtu", ModbusSerial},
      {"modbus-ascii", ModbusSerial},
      {"siemens-s7", SiemensS7},
      {"allen-bradley-cip", LogixCip},
      {"ab-pccc", NeedsHost},
      {"ge-srtp", NeedsHost},
      {"snmp", NeedsHost},
      {"mtconnect", NeedsHost},
      {"omron-fins", NeedsHost},
      {"bacnet-client", NeedsHost},
      {"beckhoff-twincat", NeedsHost},
      {"mitsubishi-melsec", NeedsHost},
      {"dlms-cosem", NeedsHostOrIp},
      {"siemens-s7plus", NeedsHostOrIp},
      {"siemens-fetchwrite", NeedsHostOrIp},
      {"mitsubishi-fx", SerialOrHost},
      {"omron-hostlink", SerialOrHost},
      {"yaskawa-memobus", SerialOrHost},
      {"emerson-roc", HostOrSerial},
      {"yokogawa-recorder", HostOrSerial},
      {"dnp3", HostOrSerial},
      {"siemens-rk512", Rk512},
      {"automationdirect-directnet", DirectNet},
      {"mbus", MBus},
      {"ge-egd", Egd},
      {"wits0", Wits0},
      {"mqtt-in", MqttIn},
      {"pid", CheckPidLoop},
      {"script", CheckScriptNode},
      {"sequence", CheckSequence},
  };
  return kRules;
}

void CheckName(Pass& pass, const Device& d) {
  std::string_view trimmed = base::TrimSpace(d.name);
  std::string key = base::FoldCase(trimmed);
  if (trimmed.empty()) {
    Error(pass, d, "name", "device needs a name");
  } else if (pass.deviceNames.contains(key)) {
    Error(pass, d, "name",
          fmt::format("device name {} is used twice; topics would collide", base::Quote(trimmed)));
  }
  pass.deviceNames.insert(std::move(key));
}

void CheckProtocol(Pass& pass, const Device& d) {
  const auto& rules = ProtocolRules();
  if (auto row = rules.find(d.protocol); row != rules.end()) row->second(pass, d);
  // A protocol with rules of its own is refused too when no driver serves it in this runtime:
  // the project would pass here and then fail to start.
  if (!sources::Supported(d.protocol)) {
    std::vector<std::string> known = sources::Protocols();
    Error(pass, d, "protocol",
          fmt::format("unknown protocol {}; this runtime polls {}", base::Quote(d.protocol),
                      fmt::join(known, ", ")));
  }
}

}  // namespace

void CheckDevices(Pass& pass) {
  for (const Device& d : pass.project.devices) {
    pass.CheckIdentifier(kScopeDevice, d.id, d.name);
    CheckName(pass, d);
    CheckProtocol(pass, d);
    CheckLink(pass, d);
    CheckLimits(pass, d);
  }
}

}  // namespace tarveloquin::validation
