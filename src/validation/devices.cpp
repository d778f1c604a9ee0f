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
    if (field == "port") portRefused_ = true;
    pass_.Error(kScopeDevice, device_.id, device_.name, field, std::move(message));
  }
  void Warning(std::string_view field, std::string message) override {
    pass_.Warning(kScopeDevice, device_.id, device_.name, field, std::move(message));
  }
  const Device* FindDevice(std::string_view id) const override { return pass_.index.Device(id); }

  // The protocol's check refused the device's port.
  bool PortRefused() const { return portRefused_; }

 private:
  Pass& pass_;
  const Device& device_;
  bool portRefused_ = false;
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

void CheckProtocol(Pass& pass, const Device& d) {
  // The protocol's own connection rules, from its description; the engine's logic nodes are
  // checked here, against the whole design, whether or not their kind describes itself.
  if (auto description = project::FindProtocol(d.protocol); description != nullptr) {
    PassDeviceReport report(pass, d);
    if (description->checkDevice) description->checkDevice(d, report);
    // A line setting the protocol's driver refuses, by the same rule.
    if (description->line) {
      for (auto& fault : project::LineFaults(*description->line, d)) {
        Error(pass, d, fault.field, std::move(fault.message));
      }
      // A setting the line would not run as written: the device would talk at another setting
      // than the one its design shows.
      for (auto& fault : project::UnreadFaults(*description->line, d)) {
        Error(pass, d, fault.field, std::move(fault.message));
      }
    }
    // A port no TCP connection can use fails the run's start whatever the protocol; 0 is left
    // to each protocol's own check (most dial their default port then).
    if (!report.PortRefused() && base::TrimSpace(d.serialPort).empty() &&
        !base::TrimSpace(d.host).empty() && (d.port < 0 || d.port > 65535)) {
      Error(pass, d, "port", "port must be 1-65535");
    }
    if (description->sharesSerialLine) CheckSerialLine(pass, d);
    CheckPortSettings(pass, d);
  }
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
