// The "dnp3" devices as designs describe them: a host or a serial port, the point address check
// and the link key.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/device_rules.hpp"
#include "protocols/dnp3/address.hpp"
#include "protocols/dnp3/line.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

void CheckDnp3Device(const project::Device& d, project::DeviceReport& report) {
  descriptions::RequireSerialPortOrHost(d, report, "host", "a host or a serial port is required");
}

const bool kDnp3Described = base::MustRegister(project::RegisterProtocol(
    {.name = "dnp3",
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto r = ParseRef(t.source.path); !r) return base::Fail(std::move(r.error()));
       return {};
     },
     .checkDevice = CheckDnp3Device,
     .opensSerialPort = true,
     .line = kLine,
     // Keyed by its host and port, empty for a serial device, as
     // stored designs were checked.
     .linkKey = [](const project::Device& d) { return project::EndpointLink("dnp3", d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
