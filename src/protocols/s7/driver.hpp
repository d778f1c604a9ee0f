// The "siemens-s7" driver's operations on the generic poller: a device's settings as a client
// Config, a tag read into register words and a write from the codec's words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/s7/address.hpp"
#include "protocols/s7/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7 {

// Host, port, rack, slot and time-out of a device; a rack or slot that does not fit the remote
// TSAP is refused.
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port rack R slot S".
std::string LinkOf(const Config& c);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Addr& a);
// Several tags in as few read jobs as the PDU allows, neighbouring byte-area tags of one area and
// block read as one item of the bytes that cover them: one result per address, in order, each
// what ReadTag gives for it alone (a merged item that comes back with an error or short is read
// again tag by tag). Fails as a whole only as Client::ReadItems does.
base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadTags(
    const base::Context& ctx, Client& client, std::span<const Addr* const> addresses);
base::Status WriteTag(const base::Context& ctx, Client& client, const Addr& a,
                      const sources::WriteRequest& request);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, Addr> PolledS7();

}  // namespace tarveloquin::protocols::s7
