// The "ab-pccc" driver's operations on the generic poller: a device's settings as a client Config,
// an element read into register words (a bit address as one word of 0 or 1), and the writes: a
// word address with exactly its element's bytes, a bit by read-modify-write of its word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/pccc/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::pccc {

inline constexpr std::string_view kProtocol = "ab-pccc";

// Host, port (44818 when 0) and time-out (3 s when 0) of a device.
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port".
std::string LinkOf(const Config& c);

// One element (or sub-element) of the address as register words.
base::Result<std::vector<std::uint16_t>> ReadItem(const base::Context& ctx, Client& client,
                                                  const Address& a);
base::Status WriteItem(const base::Context& ctx, Client& client, const Address& a,
                       const sources::WriteRequest& request);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, Address> PolledPccc();

}  // namespace tarveloquin::protocols::pccc
