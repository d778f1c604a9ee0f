// The "allen-bradley-cip" driver's operations on the generic poller: a device's settings as a
// client Config, a tag read into register words, and a write as the controller's own type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/abcip/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::abcip {

inline constexpr std::string_view kProtocol = "allen-bradley-cip";

// Host, port (44818 when 0), slot and time-out (3 s when 0) of a device.
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port slot S".
std::string LinkOf(const Config& c);

// One element of the tag as register words.
base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const std::string& name);
// One element of each tag as register words, each as ReadTag gives it alone, in as few
// requests as the controller takes (see Client::ReadTags).
base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadTags(
    const base::Context& ctx, Client& client, std::span<const std::string* const> names);
// Reads the tag to learn its type, then writes one element of that type.
base::Status WriteTag(const base::Context& ctx, Client& client, const std::string& name,
                      const sources::WriteRequest& request);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, std::string> PolledAbcip();

}  // namespace tarveloquin::protocols::abcip
