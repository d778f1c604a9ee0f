// The "wits0" devices as designs describe them: something to dial, listen on or read, the code
// address check and the device's own setting (settings.hpp).
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/wits0/address.hpp"
#include "protocols/wits0/line.hpp"
#include "protocols/wits0/settings.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

void CheckWitsDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Blank(d.serialPort) && descriptions::Blank(d.host) && d.port == 0) {
    report.Error("host", "a host to dial, a serial port, or a port to listen on is required");
  }
}

const bool kWitsDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "wits0",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto k = Key(t.source.path); !k)
                                   return base::Fail(std::move(k.error()));
                                 return {};
                               },
                               .checkDevice = CheckWitsDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .deviceSettings = {{.key = std::string(kPassiveKey),
                                                   .kind = project::OwnSettingKind::kFlag}}}));

}  // namespace
}  // namespace tarveloquin::protocols::wits0
