// The device section: for each device its identifier, its name, the connection settings its
// protocol needs, its shared link and its limits.
#include <fmt/format.h>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "sources/registry.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

using project::Device;

void Error(Pass& pass, const Device& d, std::string_view field, std::string message) {
  pass.Error(kScopeDevice, d.id, d.name, field, std::move(message));
}

// What a protocol's device check reports lands in the pass, on the device.
class PassDeviceReport final : public project::DeviceReport {
 public:
  PassDeviceReport(Pass& pass, const Device& device) : pass_(pass), device_(device) {}

  void Error(std::string_view field, std::string message) override {
    pass_.Error(kScopeDevice, device_.id, device_.name, field, std::move(message));
  }
  void Warning(std::string_view field, std::string message) override {
    pass_.Warning(kScopeDevice, device_.id, device_.name, field, std::move(message));
  }
  const Device* FindDevice(std::string_view id) const override { return pass_.index.Device(id); }

 private:
  Pass& pass_;
  const Device& device_;
};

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

// The broker links of the sources that subscribe to an MQTT broker. The description's rules check
// the connection; these two warn where the link is not protected.
void CheckBrokerLink(Pass& pass, const Device& d) {
  const bool subscriber = d.protocol == "mqtt-in" || d.protocol == "sparkplug";
  if (!subscriber) return;
  if (d.tls && d.tlsInsecureSkipVerify) {
    pass.Warning(kScopeDevice, d.id, d.name, "tlsInsecureSkipVerify",
                 "certificate validation is switched off; do not use this in production");
  }
  // Whoever may publish on the broker writes to the devices; without TLS nobody can tell who.
  if (d.protocol == "mqtt-in" && !d.writeDevices.empty() && !d.tls) {
    pass.Warning(kScopeDevice, d.id, d.name, "writeDevices",
                 "commands from this broker write to devices without TLS: turn TLS on and limit "
                 "who may publish there");
  }
}

void CheckProtocol(Pass& pass, const Device& d) {
  // The protocol's own connection rules, from its description; the engine's logic nodes are
  // checked here, against the whole design, whether or not their kind describes itself.
  if (auto description = project::FindProtocol(d.protocol); description != nullptr) {
    if (description->checkDevice) {
      PassDeviceReport report(pass, d);
      description->checkDevice(d, report);
    }
    if (description->sharesSerialLine) CheckSerialLine(pass, d);
  }
  CheckBrokerLink(pass, d);
  CheckLogicNode(pass, d);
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
