// The "ge-srtp" driver's operations on the generic poller: a device's settings as a client Config,
// a tag read into register words and a write from the codec's words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/gesrtp/address.hpp"
#include "protocols/gesrtp/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::gesrtp {

// Host, port (18245 when 0) and the time-out: limits.timeoutMs when above 0, else 3 s.
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port".
std::string LinkOf(const project::Device& d);
base::Result<Item> TagItem(const project::Tag& t);

// A point of I or Q as the word 1 or 0; the words of any other tag from its octets, two each,
// low octet first.
base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
// Word memories only: I and Q are refused as read-only, with nothing sent.
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, Item> PolledSrtp();

}  // namespace tarveloquin::protocols::gesrtp
