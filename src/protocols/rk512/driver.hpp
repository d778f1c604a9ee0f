// The "siemens-rk512" driver's operations on the generic poller: a device's serial settings as a
// client Config, a tag's data words, and tag reads and writes as words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/rk512/address.hpp"
#include "protocols/rk512/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::rk512 {

// A polled tag: its address and the data words of its data type (at least 1).
using Item = linkstream::WordItem<Addr>;

// The device's parity word, regardless of case, as the client's letter, as the line reads it
// (kLine): "odd" O, "none" N, anything else (a single letter too) E.
std::string ParityLetter(std::string_view parity);
base::Result<Config> ConfigOf(const project::Device& d);
// The serial port.
std::string LinkOf(const project::Device& d);
base::Result<Item> ItemOf(const project::Tag& t);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

sources::PolledKind<Config, Item> PolledRk512();
// The registry entry: PolledRk512 with every device's Config given the run's table of serial
// lines, so devices on one port share its line (and one with other settings is told so).
sources::DriverKind<Config> Rk512Kind();

}  // namespace tarveloquin::protocols::rk512
