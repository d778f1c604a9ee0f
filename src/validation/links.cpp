// Shared links: devices that reach one TCP endpoint or one serial line get a link key naming it,
// and two devices on one link with one unit ID draw a warning. Serial Modbus devices that share a
// line must also agree on its setting and framing.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>

#include "base/text.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

using project::Device;

// Host names compare without regard to case; the port is as written unless 0 takes a default.
std::string Endpoint(std::string_view prefix, const Device& d, std::int64_t defaultPort = 0) {
  std::int64_t port = d.port == 0 && defaultPort != 0 ? defaultPort : d.port;
  return fmt::format("{}:{}:{}", prefix, base::FoldCase(d.host), port);
}

std::string SerialLink(const Device& d) {
  return fmt::format("serial:{}:{}", d.serialPort, d.protocol);
}

using KeyOf = std::string (*)(const Device&);

std::string OwnEndpoint(const Device& d) { return Endpoint(d.protocol, d); }
std::string SerialOrEndpoint(const Device& d) {
  return d.serialPort.empty() ? Endpoint(d.protocol, d) : SerialLink(d);
}

// The link key of each protocol that talks over a link other devices may share.
const std::map<std::string, KeyOf, std::less<>>& LinkKeys() {
  static const std::map<std::string, KeyOf, std::less<>> kKeys = {
      {"modbus-tcp", [](const Device& d) { return Endpoint("tcp", d); }},
      {"modbus-rtu", SerialLink},
      {"modbus-ascii", SerialLink},
      {"siemens-rk512", SerialLink},
      {"automationdirect-directnet", SerialLink},
      {"mbus", SerialLink},
      {"mitsubishi-fx", SerialOrEndpoint},
      {"omron-hostlink", SerialOrEndpoint},
      {"yaskawa-memobus", SerialOrEndpoint},
      {"emerson-roc", SerialOrEndpoint},
      {"yokogawa-recorder", SerialOrEndpoint},
      {"siemens-s7", [](const Device& d) { return Endpoint("s7", d, 102); }},
      {"allen-bradley-cip", [](const Device& d) { return Endpoint("abcip", d, 44818); }},
      {"mqtt-in", [](const Device& d) { return Endpoint("mqtt", d, 1883); }},
      {"siemens-fetchwrite", [](const Device& d) { return Endpoint(d.protocol, d, 102); }},
      {"ab-pccc", OwnEndpoint},
      {"ge-srtp", OwnEndpoint},
      {"snmp", OwnEndpoint},
      {"mtconnect", OwnEndpoint},
      {"omron-fins", OwnEndpoint},
      {"bacnet-client", OwnEndpoint},
      {"beckhoff-twincat", OwnEndpoint},
      {"mitsubishi-melsec", OwnEndpoint},
      {"dlms-cosem", OwnEndpoint},
      {"siemens-s7plus", OwnEndpoint},
      // A DNP3 device on a serial line is keyed by its (empty) host and port all the same.
      {"dnp3", [](const Device& d) { return Endpoint("dnp3", d); }},
      {"ge-egd", [](const Device& d) { return Endpoint("egd", d); }},
  };
  return kKeys;
}

}  // namespace

void CheckSerialLine(Pass& pass, const Device& d) {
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

void CheckLink(Pass& pass, const Device& d) {
  const auto& keys = LinkKeys();
  auto keyOf = keys.find(d.protocol);
  if (keyOf == keys.end()) return;
  std::string unit = fmt::format("{}#{}", keyOf->second(d), d.unitId);
  if (auto known = pass.links.find(unit); known != pass.links.end()) {
    pass.Warning(kScopeDevice, d.id, d.name, "unitId",
                 fmt::format("same link and Unit ID as device {}", base::Quote(known->second)));
  }
  pass.links.insert_or_assign(std::move(unit), d.name);
}

}  // namespace tarveloquin::validation
