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
