// The "sparkplug" source: one device is one host application on one broker (host.hpp), and every
// tag names one metric as group/node/device/metric. Metric values become samples, births restore
// the tags, deaths make them STALE and a lost broker DISCONNECTED; a write is sent as NCMD or DCMD.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "protocols/sparkplug/address.hpp"
#include "protocols/sparkplug/host.hpp"
#include "sources/driver.hpp"
#include "sources/registry.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sparkplug {

// "tcp://host:port", or "ssl://host:port" with tls; port 0 is 1883, or 8883 with tls.
std::string BrokerUrl(const project::Device& device);
// The device's limits.timeoutMs, never less than 5 s.
base::Duration TimeoutOf(const project::Device& device);
// The broker URL and " group <group>", or " every group".
std::string LinkOf(const project::Device& device);
// A metric value as a tag value: integers stay integers with every digit (an unsigned one below
// 2^63 becomes signed), a float widens, a time is RFC 3339 text, bytes lower-case hex; none is
// null.
tags::AnyValue Plain(const Value& value);

// The samples one update of the host gives, for the tags of `refs`: a metric's value; BAD with
// the reason when the value sent could not be read as its type (`Metric::valueError`); STALE for
// a death; DISCONNECTED for a lost broker. A birth notice makes STALE the tags of its table that
// the birth does not declare (an NBIRTH also every tag of the node's devices, until their own
// births), or BAD with the cap's text when the birth declared more metrics than one may hold. A
// null metric gives none.
std::vector<sources::Sample> SamplesOf(const Update& update, const std::vector<Ref>& refs);

// A device's host settings as read at the start of a run; the password is looked up at each bind.
struct DeviceSettings {
  Config host;
};
base::Result<DeviceSettings> SettingsOf(const project::Device& device);

// The driver: the generic pushed driver with one host per device, and its write side.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceSettings>> devices,
    const sources::Deps& deps);

}  // namespace tarveloquin::protocols::sparkplug
