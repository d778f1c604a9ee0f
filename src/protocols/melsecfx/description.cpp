// The "mitsubishi-fx" devices as designs describe them: connection settings, the address check
// and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/melsecfx/address.hpp"
#include "protocols/melsecfx/line.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

void CheckFxDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "serialPort",
                                        "a serial port or a host is required");
  descriptions::RequireNetworkPort(d, report);
}

const bool kFxDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "mitsubishi-fx",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckFxDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = descriptions::SerialOrEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
