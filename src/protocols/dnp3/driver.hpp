// The read-only "dnp3" driver's operations on the generic poller: a device's settings as a client
// Config, a tag's point, and one READ per tag.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/dnp3/address.hpp"
#include "protocols/dnp3/client.hpp"
#include "sources/polled.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::dnp3 {

inline constexpr std::string_view kProtocol = "dnp3";

// Serial when the device names a port, else TCP; the outstation is the unit id (0 means 10), the
// master address 1 and the time-out the form's "Timeout (ms)" (5 s when 0). The parity word
// ("even", "odd") becomes its letter, as the line reads it (kLine).
base::Result<Config> ConfigOf(const project::Device& d);
// "/dev/ttyS0 9600 outstation 10" or "10.0.0.5:20000 outstation 10".
std::string LinkOf(const project::Device& d);
// The point's value: a bool for a binary point, else a number. The point must be of the
// address's group and index and on line.
base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Ref& ref);

// The registry entry; its devices share the serial lines of the run's table.
sources::DriverKind<Config> Dnp3Kind();

}  // namespace tarveloquin::protocols::dnp3
