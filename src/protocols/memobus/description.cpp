// The "yaskawa-memobus" devices as designs describe them: connection settings, the station
// number's range, the address check and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/memobus/address.hpp"
#include "protocols/memobus/line.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

void CheckMemobusDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "serialPort",
                                        "a serial port or a host is required");
  // A warning, not an error: the design stays valid and only this device fails, at connect. The
  // station is the low 8 bits of the number, and 0 stands for station 1.
  if ((d.unitId & 0xFF) > 63) report.Warning("unitId", "station number must be 1-63");
}

const bool kMemobusDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "yaskawa-memobus",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckMemobusDevice,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = descriptions::SerialOrEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::memobus
