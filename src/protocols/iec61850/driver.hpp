// The "iec61850" driver's operations on the generic poller: a device's settings, dialling its
// client, a tag read as a plain value, and writes, operated as direct controls under CO.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/iec61850/address.hpp"
#include "protocols/iec61850/client.hpp"
#include "protocols/iec61850/data.hpp"
#include "protocols/iec61850/selector.hpp"
#include "sources/polled.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::iec61850 {

// A device's settings as written; the selectors are read (Tsap) when the device is dialled.
struct DeviceSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string callingTsap;
  std::string calledTsap;
  base::Duration timeout{};
};

base::Result<DeviceSettings> ConfigOf(const project::Device& d);
// The client of a device, not connected; a selector that is not hexadecimal fails.
base::Result<std::unique_ptr<Client>> Dial(const DeviceSettings& s);
// The device's time-out: the milliseconds when above 0, else 5 s.
base::Duration TimeoutOf(std::int64_t ms);
// "host:port".
std::string LinkOf(const DeviceSettings& s);
// The type word a tag's data type writes as.
std::string MmsType(std::string_view dataType);

// A decoded value as a tag holds it: a boolean, a signed integer, a float or a text.
base::Result<tags::AnyValue> Plain(const Ref& r, const Data& value);
base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Ref& r);
base::Status WriteValue(const base::Context& ctx, Client& client, const Ref& r,
                        const sources::WriteRequest& request);

// A test's request without a tag: Identify, named with what the server says it is.
base::Result<std::string> Probe(const base::Context& ctx, Client& client);
sources::PolledKind<DeviceSettings, Ref> PolledIec61850();

}  // namespace tarveloquin::protocols::iec61850
