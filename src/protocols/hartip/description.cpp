// The "hartip" devices as designs describe them: the host the device form requires, the port,
// the polling and unique addresses (warnings: only that device fails, at connect) and the address
// check. No link key: devices behind one HART-IP server are told apart by their addresses.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/hartip/address.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

void CheckHartIpDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
  if (descriptions::Outside(d.port, 0, 65535)) report.Error("port", "port must be 1-65535");
  if (descriptions::Outside(d.pollingAddress, 0, 63)) {
    report.Warning("pollingAddress", "the polling address must be 0-63");
  }
}

const bool kHartIpDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path); !r)
                                   return base::Fail(std::move(r.error()));
                                 return {};
                               },
                               .checkDevice = CheckHartIpDevice}));

}  // namespace
}  // namespace tarveloquin::protocols::hartip
