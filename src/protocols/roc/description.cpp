// The "emerson-roc" devices as designs describe them: a host or a serial port, the TLP address
// check, the link key and the device's own settings (settings.hpp).
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/roc/address.hpp"
#include "protocols/roc/line.hpp"
#include "protocols/roc/settings.hpp"

namespace tarveloquin::protocols::roc {
namespace {

void CheckRocDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "host", "a host or a serial port is required");
}

const bool kRocDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "emerson-roc",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto r = ParseTLP(t.source.path); !r) return base::Fail(std::move(r.error()));
       return {};
     },
     .checkDevice = CheckRocDevice,
     .opensSerialPort = true,
     .line = kLine,
     .linkKey = descriptions::SerialOrEndpointLink,
     .deviceSettings = {{.key = std::string(kGroupKey), .kind = project::OwnSettingKind::kInteger},
                        {.key = std::string(kPlusKey), .kind = project::OwnSettingKind::kFlag}}}));

}  // namespace
}  // namespace tarveloquin::protocols::roc
