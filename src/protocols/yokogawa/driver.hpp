// The "yokogawa-recorder" driver's operations on the generic poller: a device's settings as a
// client Config, a tag's channel, and the read of one channel's finished value. Read-only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/yokogawa/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::yokogawa {

inline constexpr std::string_view kProtocol = "yokogawa-recorder";

base::Result<Config> ConfigOf(const project::Device& d);
// The serial port, else "host:port".
std::string LinkOf(const project::Device& d);
// The value of one channel; a channel whose status is not Normal reads as an error.
base::Result<double> ReadValue(const base::Context& ctx, Client& client, int channel);

// The generic poller's operations, one client per device.
sources::PolledKind<Config, int> PolledRecorder();
// The registry entry: PolledRecorder with the run's table of serial lines, so devices on one port
// share it, and one table of the stations open on them for all the driver's devices.
sources::DriverKind<Config> RecorderKind();

}  // namespace tarveloquin::protocols::yokogawa
