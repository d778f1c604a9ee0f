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

sources::PolledKind<Config, int> PolledRecorder();

}  // namespace tarveloquin::protocols::yokogawa
