// The "beckhoff-twincat" driver's operations on the generic poller: a device's settings as a
// client Config, a tag's variable path and width, a read into register words and a write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/twincat/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::twincat {

inline constexpr std::string_view kProtocol = "beckhoff-twincat";

// One tag: its variable path and the width of its value in bytes.
struct Item {
  std::string symbol;
  int bytes = 2;
};

// 1 byte for "bool" (and its aliases), else two per register of the data type.
int WidthOf(std::string_view dataType);
base::Result<Item> ParseItem(const project::Tag& t);

// Host, ports, Net Ids and the time-out in whole seconds (5 s when below one second).
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port ams netid:port" as configured (port 48898 when unset; the AMS port 0 when unset).
std::string LinkOf(const project::Device& d);

// The variable's value as register words, least significant byte first on the wire.
base::Result<std::vector<std::uint16_t>> ReadItem(const base::Context& ctx, Client& client,
                                                  const Item& item);
// Each item's words, as ReadItem gives them alone, in as few sum reads as the router takes (see
// Client::ReadSymbols).
base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadItems(
    const base::Context& ctx, Client& client, std::span<const Item* const> items);
// The request's words written as the variable's bytes; never cut to fit.
base::Result<Bytes> EncodeItem(const Item& item, const sources::WriteRequest& request);
base::Status WriteItem(const base::Context& ctx, Client& client, const Item& item,
                       const sources::WriteRequest& request);

// The registry entry (registration.cpp registers it; tests build drivers from it).
sources::PolledKind<Config, Item> PolledTwincat();

}  // namespace tarveloquin::protocols::twincat
