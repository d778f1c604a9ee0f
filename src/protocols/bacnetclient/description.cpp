// The "bacnet-client" devices as designs describe them: connection settings, the address check
// and the shared link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/bacnetclient/address.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

void CheckBacnetClientDevice(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
  // The highest instance, 4194303, is the wildcard that every device answers to.
  if (descriptions::Outside(d.unitId, 0, 4194302)) {
    report.Error("unitId",
                 "device instance must be 0-4194302 (4194303 is the wildcard any device answers)");
  }
}

const bool kBacnetClientDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "bacnet-client",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path); !r)
                                   return base::Fail(std::move(r.error()));
                                 return {};
                               },
                               .checkDevice = CheckBacnetClientDevice,
                               .linkKey = descriptions::OwnEndpointLink}));

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
