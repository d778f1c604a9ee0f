// The "siemens-rk512" devices as designs describe them: the serial port, the address check and the
// shared serial line.
#include <utility>

#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/rk512/address.hpp"
#include "protocols/rk512/line.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

void CheckRk512Device(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPort(d, report, "a serial port is required; RK512 has no TCP form");
}

const bool kRk512Described = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto a = ParseAddress(t.source.path); !a)
                                   return base::Fail(std::move(a.error()));
                                 return {};
                               },
                               .checkDevice = CheckRk512Device,
                               .opensSerialPort = true,
                               .line = kLine,
                               .linkKey = project::SerialLink}));

}  // namespace
}  // namespace tarveloquin::protocols::rk512
