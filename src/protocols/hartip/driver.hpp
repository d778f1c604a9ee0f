// The "hartip" driver's operations on the generic poller: a device's settings, the dial that
// makes one client per connection, a tag read as a finished value and the writes a HART master
// may make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/hartip/address.hpp"
#include "protocols/hartip/client.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::hartip {

// A device's settings as the form holds them; the polling and unique addresses are checked when
// the device is dialled, so a bad one fails that device only.
struct DeviceSettings {
  std::string host;
  std::uint16_t port = 0;  // 5094 when 0
  std::int64_t pollingAddress = 0;
  std::string address;  // trimmed
  base::Duration timeout{};
};

base::Result<DeviceSettings> SettingsOf(const project::Device& d);
// The unconnected client of a device: refuses a polling address outside 0-63 and a unique
// address that does not read.
base::Result<std::unique_ptr<Client>> Dial(const DeviceSettings& s, base::Clock& clock);
// "host:port polling address N".
std::string LinkOf(const DeviceSettings& s);

base::Result<sources::Reading> ReadValue(const base::Context& ctx, Client& client, const Ref& ref);
base::Status WriteValue(const base::Context& ctx, Client& client, const Ref& ref,
                        const sources::WriteRequest& request);

// The polled kind; its clients time their keep-alive on `clock`.
sources::PolledSpec<DeviceSettings, Ref> PolledSpecOn(base::Clock& clock);
sources::DriverKind<DeviceSettings> HartIpKind();

}  // namespace tarveloquin::protocols::hartip
