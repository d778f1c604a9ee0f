// The "yaskawa-memobus" driver's operations on the generic poller: a device's settings as a
// client Config (RTU on a serial port, MBAP over TCP otherwise), and tag reads and writes of
// words and MB/IB bits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/memobus/address.hpp"
#include "protocols/memobus/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::memobus {

inline constexpr std::string_view kProtocol = "yaskawa-memobus";

using Item = linkstream::WordItem<Address>;

// The device's parity word as the client's letter: "odd" O, "none" N, the word itself otherwise
// (which the client takes as even).
std::string ParityLetter(std::string_view parity);
// Never fails for a settings mistake: a device without a host or with a bad station number fails
// at connect, with the client's text.
base::Result<Config> ConfigOf(const project::Device& d);
// "port baud station N" for a serial line, else "host:port station N".
std::string LinkOf(const project::Device& d);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

base::Result<Item> ItemOf(const project::Tag& t);

// The generic poller's operations, one client per device.
sources::PolledKind<Config, Item> PolledMemobus();
// The registry entry: PolledMemobus with the run's table of serial lines, so devices on one port
// share it.
sources::DriverKind<Config> MemobusKind();

}  // namespace tarveloquin::protocols::memobus
