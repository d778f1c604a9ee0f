// The "omron-fins" driver's operations on the generic poller: a device's settings as a client
// Config, tag reads of words or one bit, and writes that never cut a value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/fins/address.hpp"
#include "protocols/fins/client.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::fins {

inline constexpr std::string_view kProtocol = "omron-fins";

using Item = linkstream::WordItem<Address>;

// A device's parity ("even", "odd", or one letter) as the client's letter: E, O or N.
std::string ParityLetter(std::string_view parity);
base::Result<Config> ConfigOf(const project::Device& d);
// "udp host:port", "tcp host:port", or "port baud" for a serial line.
std::string LinkOf(const project::Device& d);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

// A tag's address and the words of its data type.
base::Result<Item> ItemOf(const project::Tag& t);

sources::PolledKind<Config, Item> PolledFins();

}  // namespace tarveloquin::protocols::fins
