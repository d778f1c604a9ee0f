// The "omron-hostlink" driver's operations on the generic poller: a device's settings as a client
// Config, and tag reads and writes of whole words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/hostlink/address.hpp"
#include "protocols/hostlink/client.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::hostlink {

inline constexpr std::string_view kProtocol = "omron-hostlink";

using Item = linkstream::WordItem<Address>;

// The device's parity word as the client's letter: "odd" O, "none" N, anything else E.
std::string ParityLetter(std::string_view parity);
base::Result<Config> ConfigOf(const project::Device& d);
// "port baud" for a serial line, else "host:port".
std::string LinkOf(const project::Device& d);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

// A tag's address and the words of its data type.
base::Result<Item> ItemOf(const project::Tag& t);

// The generic poller's operations, one client per device.
sources::PolledKind<Config, Item> PolledHostLink();
// The registry entry: PolledHostLink with the run's table of serial lines, so devices on one
// port share it.
sources::DriverKind<Config> HostLinkKind();

}  // namespace tarveloquin::protocols::hostlink
