// The "siemens-fetchwrite" driver's operations on the generic poller: a device's settings as a
// client Config, a tag's address with its request length, and tag reads and writes as words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/fetchwrite/address.hpp"
#include "protocols/fetchwrite/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::fetchwrite {

// A polled tag: its address and the request's length field, words in a data block and bytes in
// every other area.
struct Item {
  Addr addr;
  int count = 1;
  // The bytes the address spans.
  int Width() const { return addr.area == kDataBlock ? count * 2 : count; }
};

base::Result<Config> ConfigOf(const project::Device& d);
// "host:port".
std::string LinkOf(const project::Device& d);
base::Result<Item> ItemOf(const project::Tag& t);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

sources::PolledKind<Config, Item> PolledFetchWrite();

}  // namespace tarveloquin::protocols::fetchwrite
