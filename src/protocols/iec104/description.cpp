// The "iec104" devices as designs describe them: the host the device form requires, the port,
// common address and originator ranges and the address check. No link key: the unit number the
// shared-link warning compares means nothing to a station, which tells its devices apart by common
// address.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/iec104/address.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

void CheckIec104Device(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireHost(d, report, "host or IP address is required");
  if (descriptions::Outside(d.port, 0, 65535)) report.Error("port", "port must be 1-65535");
  if (d.commonAddress > 65535) report.Error("commonAddress", "the common address must be 1-65535");
  if (descriptions::Outside(d.originator, 0, 255)) {
    report.Error("originator", "the originator address must be 0-255");
  }
}

const bool kIec104Described = base::MustRegister(
    project::RegisterProtocol({.name = "iec104",
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path); !r)
                                   return base::Fail(std::move(r.error()));
                                 return {};
                               },
                               .checkDevice = CheckIec104Device}));

}  // namespace
}  // namespace tarveloquin::protocols::iec104
