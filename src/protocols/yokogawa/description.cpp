// The "yokogawa-recorder" devices as designs describe them: a host or a serial port, the channel
// address check and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/yokogawa/address.hpp"
#include "protocols/yokogawa/line.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

void CheckRecorderDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "host", "a host or a serial port is required");
}

const bool kRecorderDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "yokogawa-recorder",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseChannel(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckRecorderDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = descriptions::SerialOrEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
