// The generic poller's operations for a controller client that reads and writes a tag as 16-bit
// words: the client is the device's connection, and the driver supplies only its own parts (a
// device's settings, a tag's address, the read, the write and the link text).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "project/device.hpp"
#include "protocols/linkstream/linkstream.hpp"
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

// WordItemOf with the driver's address parser fixed: a plain function for WordDriver::item.
template <typename Item, auto parse>
base::Result<Item> ParsedItem(const project::Tag& t) {
  return WordItemOf<Item>(t, parse);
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

// The error of a many-item request that failed as a request, as the poller takes it (see
// sources::PolledSpec::readMany): a refusal of the form and a time-out keep theirs; any other
// answer that is not the items' values (an end code for the whole request, data that does not
// match it, a reply that does not parse) is of kind sources::kManyFailed.
inline base::Error RequestFailed(base::Error err) {
  if (base::Is(err, sources::kManyRefused) || base::Is(err, sources::kManyFailed) ||
      base::IsTimeout(err)) {
    return err;
  }
  return err.WithKind(sources::kManyFailed);
}

// A round's tags read in many-item requests of at most `maxCost` (a tag costs `cost(item)`; 0: it
// is too wide for one and is read alone by `readOne`). `readBatch(part, out)` reads the tags
// `part` names into `out` in one request. What a fault means for the device is its FaultPolicy's,
// through the poller, so this keeps nothing from one round to the next: a request that fails as a
// request (RequestFailed: the device answers several items with one end code, so one refused
// address fails its neighbours too) fails the whole call, and the poller reads the round's tags
// one by one at once, on a new link when the client closed its own; a tag that fails alone while
// the others answer is read apart by the policy. A request or a read alone that loses the link is
// the error of its own tags and of every tag not read yet; the tags read keep their values.
template <typename Client, typename Item, typename Cost, typename ReadBatch>
base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadInBatches(
    const base::Context& ctx, Client& client, std::span<const Item* const> items, int maxCost,
    Cost cost, ReadBatch readBatch,
    base::Result<std::vector<std::uint16_t>> (*readOne)(const base::Context&, Client&,
                                                        const Item&)) {
  std::vector<base::Result<std::vector<std::uint16_t>>> out(items.size());
  std::vector<char> done(items.size(), 0);
  // The link was lost with `err`: it is the error of every tag not read yet.
  auto lost = [&](const base::Error& err) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (done[i] == 0) out[i] = std::unexpected(err);
    }
    return std::move(out);
  };
  std::vector<std::size_t> alone;
  std::vector<std::vector<std::size_t>> batches;
  int used = maxCost;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int c = cost(*items[i]);
    if (c <= 0 || c > maxCost) {
      alone.push_back(i);
      continue;
    }
    if (used + c > maxCost) {
      batches.emplace_back();
      used = 0;
    }
    batches.back().push_back(i);
    used += c;
  }
  for (const std::vector<std::size_t>& part : batches) {
    base::Status read = readBatch(std::span<const std::size_t>(part), out);
    if (read) {
      for (std::size_t i : part) done[i] = 1;
      continue;
    }
    if (ctx.Done()) return base::Fail(std::move(read.error()));
    // A link the device ended; one the client closed because the stream is out of step (a late
    // or garbled answer) is the request's failure, and the poller makes a new one.
    if (!client.Connected() && !base::IsTimeout(read.error()) &&
        !base::Is(read.error(), kTooLong) && !base::Is(read.error(), kOutOfStep)) {
      return lost(read.error());
    }
    return base::Fail(RequestFailed(std::move(read.error())));
  }
  for (std::size_t i : alone) {
    out[i] = readOne(ctx, client, *items[i]);
    done[i] = 1;
    if (out[i]) continue;
    if (ctx.Done()) return base::Fail(std::move(out[i].error()));
    if (!client.Connected()) return lost(out[i].error());
  }
  return out;
}

// A word driver's own parts, which its folder writes; PolledWords (and LinePolledWords for drivers
// whose devices share serial lines) make the rest of the driver from them.
template <typename Client, typename Config, typename Item>
struct WordDriver {
  // The words of each of several tags, or that tag's own error; an error of the whole call
  // stands for every tag (see sources::PolledSpec::readMany).
  using ManyWords = base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>>;

  std::string_view protocol;
  std::string name;  // the first word of the poller's log lines
  base::Result<Config> (*config)(const project::Device&);
  base::Result<Item> (*item)(const project::Tag&);
  base::Result<std::vector<std::uint16_t>> (*read)(const base::Context&, Client&, const Item&);
  base::Status (*write)(const base::Context&, Client&, const Item&, const sources::WriteRequest&);
  std::string (*link)(const project::Device&);
  // Optional: reads a round's due tags in as few requests as the protocol allows.
  ManyWords (*readMany)(const base::Context&, Client&, std::span<const Item* const>) = nullptr;
  // Optional: a request the device answers without a tag, for a connection test (see
  // sources::PolledSpec::probe).
  base::Result<std::string> (*probe)(const base::Context&, Client&) = nullptr;
};

// A word driver's parts from its own functions, a tag's item parsed by `parse` (ParsedItem).
template <typename Item, auto parse, typename Client, typename Config>
WordDriver<Client, Config, Item> WordParts(
    std::string_view protocol, std::string name,
    base::Result<Config> (*config)(const project::Device&),
    base::Result<std::vector<std::uint16_t>> (*read)(const base::Context&, Client&, const Item&),
    base::Status (*write)(const base::Context&, Client&, const Item&, const sources::WriteRequest&),
    std::string (*link)(const project::Device&)) {
  return {protocol, std::move(name), config, ParsedItem<Item, parse>, read, write, link, nullptr};
}

// The registry entry: one Client (made from the device's Config) per device.
template <typename Client, typename Config, typename Item>
sources::PolledKind<Config, Item> PolledWords(const WordDriver<Client, Config, Item>& d) {
  sources::PolledKind<Config, Item> kind{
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
  if (d.readMany) {
    kind.spec.readMany = [readMany = d.readMany](const base::Context& ctx, sources::Conn& conn,
                                                 std::span<const Item* const> items) {
      return sources::ToReadings(readMany(ctx, static_cast<Client&>(conn), items));
    };
  }
  if (d.probe) {
    kind.spec.probe = [probe = d.probe](const base::Context& ctx, sources::Conn& conn,
                                        const project::Device&) {
      return probe(ctx, static_cast<Client&>(conn));
    };
  }
  return kind;
}

}  // namespace tarveloquin::protocols::linkstream
