// The generic poller's operations for a controller client that reads and writes a tag as 16-bit
// words: the client is the device's connection, and the driver supplies only its own parts (a
// device's settings, a tag's address, the read, the write and the link text).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "project/device.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::linkstream {

// A polled tag of a word driver: its address and the words of its data type.
template <typename Address>
struct WordItem {
  Address addr;
  int words = 1;
};

// A polled tag of a word driver, its address parsed from the tag's source path.
template <typename Item, typename Parse>
base::Result<Item> WordItemOf(const project::Tag& t, Parse parse) {
  auto a = parse(t.source.path);
  if (!a) return base::Fail(std::move(a.error()));
  return Item{.addr = std::move(*a), .words = sources::WordCount(t.dataType)};
}

// The device's time-out for an answer: its limit where set, else `fallback`.
inline base::Duration AnswerTimeout(const project::Device& d, base::Duration fallback) {
  if (d.limits.timeoutMs >= 1) return std::chrono::milliseconds(d.limits.timeoutMs);
  return fallback;
}

// Nothing is cut: a value of more words than the tag's data type is refused, not dropped.
inline base::Status CheckWordWidth(int width, std::size_t given) {
  if (given <= static_cast<std::size_t>(width)) return {};
  return base::Failf(
      "the tag's data type is {} words wide but the value gives {}; set the data type to match",
      width, given);
}

// The state a write sets on a bit: the value when it is a boolean, else whether its first word
// is not 0. The request has at least one word.
inline bool BitState(const sources::WriteRequest& request) {
  return request.value.is_boolean() ? request.value.get<bool>() : request.words[0] != 0;
}

// A tag read of a client with bit and word devices: one point of a bit device as the word 1 or
// 0; the words of a word device from its bytes, two each, low byte first.
template <typename Client, typename Item>
base::Result<std::vector<std::uint16_t>> ReadBitOrWords(const base::Context& ctx, Client& client,
                                                        const Item& item) {
  if (item.addr.IsBit()) {
    auto bits = client.ReadBits(ctx, item.addr, 1);
    if (!bits) return base::Fail(std::move(bits.error()));
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>((*bits)[0] ? 1 : 0)};
  }
  auto bytes = client.ReadWords(ctx, item.addr, item.words);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return sources::LittleEndianWords(*bytes, 2);
}

// The checks a tag write of a client with bit and word devices makes before it writes: a value
// is given, and one for a word device has no more words than the tag's data type.
template <typename Item>
base::Status CheckWrite(const Item& item, const sources::WriteRequest& request) {
  if (request.words.empty()) return base::Fail("no value to write");
  if (item.addr.IsBit()) return {};
  return CheckWordWidth(item.words, request.words.size());
}

template <typename Client, typename Config, typename Item>
struct WordDriver {
  std::string_view protocol;
  std::string name;  // the first word of the poller's log lines
  base::Result<Config> (*config)(const project::Device&);
  base::Result<Item> (*item)(const project::Tag&);
  base::Result<std::vector<std::uint16_t>> (*read)(const base::Context&, Client&, const Item&);
  base::Status (*write)(const base::Context&, Client&, const Item&, const sources::WriteRequest&);
  std::string (*link)(const project::Device&);
};

// The registry entry: one Client (made from the device's Config) per device.
template <typename Client, typename Config, typename Item>
sources::PolledKind<Config, Item> PolledWords(const WordDriver<Client, Config, Item>& d) {
  return {
      .protocols = {std::string(d.protocol)},
      .parse = d.config,
      .spec = {
          .name = d.name,
          .dial = [](const sources::Configured<Config>& c)
              -> base::Result<std::unique_ptr<sources::Conn>> {
            return std::make_unique<Client>(c.config);
          },
          .parse = d.item,
          .read = [read = d.read](const base::Context& ctx, sources::Conn& conn,
                                  const Item& item) -> base::Result<sources::Reading> {
            auto words = read(ctx, static_cast<Client&>(conn), item);
            if (!words) return base::Fail(std::move(words.error()));
            return sources::Reading(std::move(*words));
          },
          .link = [link = d.link](const sources::Configured<Config>& c) { return link(c.device); },
          .write =
              [write = d.write](const base::Context& ctx, sources::Conn& conn, const Item& item,
                                const sources::WriteRequest& request) {
                return write(ctx, static_cast<Client&>(conn), item, request);
              },
      }};
}

}  // namespace tarveloquin::protocols::linkstream
