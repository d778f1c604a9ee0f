// The "ethercat" devices as designs describe them: the slave position, the address check and the
// link key (the interface), so two devices naming one slave of a ring draw a warning.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/ethercat/address.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

void CheckEthercatDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Outside(d.unitId, 0, 65535)) {
    report.Error("unitId", "the slave position must be 0-65535");
  }
}

std::string EthercatLink(const project::Device& d) {
  std::string iface(base::TrimSpace(d.interface));
  return "ethercat:" + (iface.empty() ? std::string("eth1") : iface);
}

const bool kEthercatDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "ethercat",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path, t.dataType); !r) {
                                   return base::Fail(std::move(r.error()));
                                 }
                                 return {};
                               },
                               .checkDevice = CheckEthercatDevice,
                               .linkKey = EthercatLink}));

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
