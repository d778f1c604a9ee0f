// The "mitsubishi-fx" driver's operations on the generic poller: a device's settings as a client
// Config, and tag reads and writes (words of D, one bit of the bit devices).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsecfx/address.hpp"
#include "protocols/melsecfx/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::melsecfx {

inline constexpr std::string_view kProtocol = "mitsubishi-fx";

using Item = linkstream::WordItem<Address>;

// The device's parity word as the client's letter: "odd" O, "none" N, anything else E.
std::string ParityLetter(std::string_view parity);
base::Result<Config> ConfigOf(const project::Device& d);
// "port baud" for a serial line, else "host:port".
std::string LinkOf(const project::Device& d);
base::Result<Item> ItemOf(const project::Tag& t);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

sources::PolledKind<Config, Item> PolledFx();
// The registry entry: PolledFx with every device's Config given the run's table of serial lines,
// so devices on one port share its line.
sources::DriverKind<Config> FxKind();

}  // namespace tarveloquin::protocols::melsecfx
