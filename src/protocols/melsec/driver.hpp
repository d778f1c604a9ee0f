// The "mitsubishi-melsec" driver's operations on the generic poller: a device's settings as a
// client Config, and tag reads and writes (words of a word device, one point of a bit device).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsec/address.hpp"
#include "protocols/melsec/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::melsec {

inline constexpr std::string_view kProtocol = "mitsubishi-melsec";

using Item = linkstream::WordItem<Address>;

base::Result<Config> ConfigOf(const project::Device& d);
// "host:port", the port 5007 when 0.
std::string LinkOf(const project::Device& d);
base::Result<Item> ItemOf(const project::Tag& t);

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item);
base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request);

sources::PolledKind<Config, Item> PolledMelsec();

}  // namespace tarveloquin::protocols::melsec
