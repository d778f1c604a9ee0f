// Shared links: devices that reach one TCP endpoint or one serial line get a link key naming it
// (their protocol's description gives it), and two devices on one link with one unit ID draw a
// warning. Devices of protocols that share a serial line must also agree on its setting and
// framing.
#include <fmt/format.h>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckSerialLine(Pass& pass, const project::Device& d) {
  std::string line = fmt::format("{}/{}/{}/{}", d.baud, d.parity, d.dataBits, d.stopBits);
  if (auto known = pass.serialLines.find(d.serialPort);
      known != pass.serialLines.end() && known->second != line) {
    pass.Error(kScopeDevice, d.id, d.name, "serialPort",
               fmt::format("devices on {} must share one line setting ({} vs {})", d.serialPort,
                           known->second, line));
  }
  pass.serialLines.insert_or_assign(d.serialPort, std::move(line));

  if (auto known = pass.serialFramings.find(d.serialPort);
      known != pass.serialFramings.end() && known->second != d.protocol) {
    pass.Error(kScopeDevice, d.id, d.name, "protocol",
               fmt::format("devices on {} must share one framing ({} vs {})", d.serialPort,
                           known->second, d.protocol));
  }
  pass.serialFramings.insert_or_assign(d.serialPort, d.protocol);
}

namespace {

// A parity word or letter as a word; empty when none is set.
std::string ParityWord(std::string_view parity) {
  const std::string p = base::AsciiLower(base::TrimSpace(parity));
  if (p == "n" || p == "none") return "none";
  if (p == "e" || p == "even") return "even";
  if (p == "o" || p == "odd") return "odd";
  return p;
}

}  // namespace

void CheckPortSettings(Pass& pass, const project::Device& d) {
  auto description = project::FindProtocol(d.protocol);
  const std::string port(base::TrimSpace(d.serialPort));
  if (description == nullptr || !description->opensSerialPort || port.empty()) return;
  // Only what the device sets: each protocol has its defaults, and the line refuses a device
  // whose settings differ from those the port is open with when it runs.
  const std::pair<std::string, std::string> set[] = {
      {"baud", d.baud > 0 ? std::to_string(d.baud) : ""},
      {"parity", ParityWord(d.parity)},
      {"data bits", d.dataBits > 0 ? std::to_string(d.dataBits) : ""},
      {"stop bits", d.stopBits > 0 ? std::to_string(d.stopBits) : ""},
  };
  auto& known = pass.portSettings[port];
  const bool modbus = description->sharesSerialLine;
  for (const auto& [name, value] : set) {
    if (value.empty()) continue;
    auto it = known.find(name);
    if (it == known.end()) {
      known.emplace(name, Pass::PortSetting{value, d.name, modbus});
      continue;
    }
    // Two Modbus devices are compared by their own check.
    if (it->second.value == value || (modbus && it->second.modbus)) continue;
    pass.Error(kScopeDevice, d.id, d.name, "serialPort",
               fmt::format("devices on {} must share one line setting: {} {} here, {} on {}", port,
                           name, value, it->second.value, base::Quote(it->second.device)));
  }
}

void CheckLink(Pass& pass, const project::Device& d) {
  auto description = project::FindProtocol(d.protocol);
  if (description == nullptr || !description->linkKey) return;
  std::string unit = fmt::format("{}#{}", description->linkKey(d), d.unitId);
  if (auto known = pass.links.find(unit); known != pass.links.end()) {
    pass.Warning(kScopeDevice, d.id, d.name, "unitId",
                 fmt::format("same link and Unit ID as device {}", base::Quote(known->second)));
  }
  pass.links.insert_or_assign(std::move(unit), d.name);
}

}  // namespace tarveloquin::validation
