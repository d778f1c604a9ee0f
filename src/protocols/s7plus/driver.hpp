// The "siemens-s7plus" driver's operations on the generic poller: a device's settings as a client
// Config, and one tag read by its symbol into a finished value. The driver is read-only.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/s7plus/address.hpp"
#include "protocols/s7plus/client.hpp"
#include "sources/polled.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::s7plus {

// Host, port, rack, slot and time-out of a device; the client applies its defaults (port 102,
// slot 1, 5 s, the TSAPs). A rack or slot the called TSAP cannot hold is refused when the client
// connects, not here.
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port".
std::string LinkOf(const Config& c);

// The item's value: a boolean, a signed or unsigned 64-bit integer or a double.
base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Item& item);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, Item> PolledS7Plus();

}  // namespace tarveloquin::protocols::s7plus
