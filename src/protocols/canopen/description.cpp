// The "canopen" devices as designs describe them: the node id (a warning: only that device fails,
// at connect), the bus two devices with one node id must not share, and the address check.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/canopen/address.hpp"
#include "protocols/descriptions/device_rules.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

void CheckCanopenDevice(const project::Device& d, project::DeviceReport& report) {
  if (descriptions::Outside(d.unitId, 1, 127)) report.Warning("unitId", "node id must be 1-127");
}

// The CAN interface the device's node sits on ("can0" when none is named).
std::string CanopenBus(const project::Device& d) {
  const std::string_view name = base::TrimSpace(d.interface);
  return fmt::format("can:{}", name.empty() ? std::string_view("can0") : name);
}

const bool kCanopenDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kProtocol),
                               .checkAddress = [](const project::Tag& t) -> base::Status {
                                 if (auto r = ParseRef(t.source.path, LibType(t.dataType)); !r) {
                                   return base::Fail(std::move(r.error()));
                                 }
                                 return {};
                               },
                               .checkDevice = CheckCanopenDevice,
                               .linkKey = CanopenBus}));

}  // namespace
}  // namespace tarveloquin::protocols::canopen
