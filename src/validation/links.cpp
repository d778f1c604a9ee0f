// Shared links: devices that reach one TCP endpoint or one serial line get a link key naming it
// (their protocol's description gives it), and two devices on one link with one unit ID draw a
// warning. Devices of protocols that share a serial line must also agree on its setting and
// framing.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/serial_line.hpp"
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
  switch (project::ParityLetter(parity)) {
    case 'N':
      return "none";
    case 'E':
      return "even";
    case 'O':
      return "odd";
    default:
      return base::AsciiLower(base::TrimSpace(parity));
  }
}

std::string ParityWord(char letter) { return ParityWord(std::string_view(&letter, 1)); }

// How a value of a device's line reads in an error: nothing for one it sets.
std::string OriginText(project::LineSource source, std::string_view protocol) {
  switch (source) {
    case project::LineSource::kFixed:
      return fmt::format(" (fixed by {})", protocol);
    case project::LineSource::kDefault:
      return fmt::format(" (default of {})", protocol);
    case project::LineSource::kSet:
      break;
  }
  return {};
}

struct LineValue {
  std::string_view name;
  std::string value;
  std::string origin;
};

// The line settings a device opens its port with: every setting for a protocol with a line rule
// (set, fixed or defaulted), else only those the device sets.
std::vector<LineValue> LineOf(const project::ProtocolDescription& description,
                              const project::Device& d) {
  if (description.line) {
    const project::SerialLine line = project::EffectiveLine(*description.line, d);
    const project::LineSources from = project::SourcesOf(*description.line, d);
    return {
        {"baud", std::to_string(line.baud), OriginText(from.baud, d.protocol)},
        {"parity", ParityWord(line.parity), OriginText(from.parity, d.protocol)},
        {"data bits", std::to_string(line.dataBits), OriginText(from.dataBits, d.protocol)},
        {"stop bits", std::to_string(line.stopBits), OriginText(from.stopBits, d.protocol)},
    };
  }
  std::vector<LineValue> out;
  auto add = [&](std::string_view name, std::string value) {
    if (!value.empty()) out.push_back({name, std::move(value), {}});
  };
  add("baud", d.baud > 0 ? std::to_string(d.baud) : "");
  add("parity", ParityWord(d.parity));
  add("data bits", d.dataBits > 0 ? std::to_string(d.dataBits) : "");
  add("stop bits", d.stopBits > 0 ? std::to_string(d.stopBits) : "");
  return out;
}

}  // namespace

void CheckPortSettings(Pass& pass, const project::Device& d) {
  auto description = project::FindProtocol(d.protocol);
  const std::string port(base::TrimSpace(d.serialPort));
  if (description == nullptr || !description->opensSerialPort || port.empty()) return;
  // The line refuses a device whose settings differ from those the port is open with when it
  // runs: what the protocol fixes and defaults counts as much as what the device sets.
  auto& known = pass.portSettings[port];
  const bool modbus = description->sharesSerialLine;
  for (auto& [name, value, origin] : LineOf(*description, d)) {
    auto it = known.find(std::string(name));
    if (it == known.end()) {
      known.emplace(std::string(name), Pass::PortSetting{value, d.name, modbus, origin});
      continue;
    }
    // Two Modbus devices are compared by their own check.
    if (it->second.value == value || (modbus && it->second.modbus)) continue;
    pass.Error(kScopeDevice, d.id, d.name, "serialPort",
               fmt::format("devices on {} must share one line setting: {} {} on {}{}, {} on {}{}",
                           port, name, value, base::Quote(d.name), origin, it->second.value,
                           base::Quote(it->second.device), it->second.origin));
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
