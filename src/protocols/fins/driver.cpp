#include "protocols/fins/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::fins {

std::string ParityLetter(std::string_view parity) {
  if (parity.size() == 1) {
    if (parity == "E" || parity == "e") return "E";
    if (parity == "O" || parity == "o") return "O";
    return "N";
  }
  if (parity == "odd") return "O";
  if (parity == "even") return "E";
  return "N";
}

namespace {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (d.baud < 0 || d.baud > 4'000'000) return base::Fail("baud rate must be 1-4000000");
  Config c;
  c.timeout = d.limits.timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                                     : base::Duration(std::chrono::seconds(3));
  if (!d.serialPort.empty()) {
    c.serialPort = d.serialPort;
    c.baud = static_cast<int>(sources::PortOr(d.baud, 9600));
    c.parity = ParityLetter(d.parity);
  } else {
    c.mode = d.transport == "tcp" ? "tcp" : "udp";
    c.host = std::string(base::TrimSpace(d.host));
    c.port = static_cast<std::uint16_t>(sources::PortOr(d.port, kDefaultPort));
  }
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  if (!d.serialPort.empty())
    return fmt::format("{} {}", d.serialPort, sources::PortOr(d.baud, 9600));
  return fmt::format("{} {}:{}", d.transport == "tcp" ? "tcp" : "udp", d.host,
                     sources::PortOr(d.port, kDefaultPort));
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  if (item.addr.IsBit()) {
    auto bits = client.ReadBits(ctx, item.addr, 1);
    if (!bits) return base::Fail(std::move(bits.error()));
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>((*bits)[0] ? 1 : 0)};
  }
  auto data = client.ReadWords(ctx, item.addr, item.words);
  if (!data) return base::Fail(std::move(data.error()));
  return sources::BigEndianWords(*data);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (auto st = linkstream::CheckWrite(item, request); !st) return st;
  if (item.addr.IsBit()) return client.WriteBits(ctx, item.addr, {linkstream::BitState(request)});
  const std::vector<std::uint16_t>& words = request.words;
  Bytes data;
  data.reserve(2 * words.size());
  for (std::uint16_t w : words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
  }
  return client.WriteWords(ctx, item.addr, static_cast<int>(words.size()), data);
}

using Words = std::vector<std::uint16_t>;

// The items a tag takes in a multiple read: one for a bit, one for each of its words; 0 (read
// alone) when its words run past the last word number.
int ItemsOf(const Item& item) {
  if (item.addr.IsBit()) return 1;
  if (item.words < 1 || item.addr.word + item.words - 1 > kMaxWord) return 0;
  return item.words;
}

// Reads the tags `part` names in one multiple memory area read into `out`.
base::Status ReadMultipleTags(const base::Context& ctx, Client& client,
                              std::span<const Item* const> items, std::span<const std::size_t> part,
                              std::vector<base::Result<Words>>& out) {
  std::vector<Address> addresses;
  for (std::size_t i : part) {
    const Item& item = *items[i];
    for (int k = 0; k < ItemsOf(item); ++k) {
      addresses.push_back(item.addr);
      addresses.back().word += k;
    }
  }
  auto values = client.ReadMultiple(ctx, addresses);
  if (!values) return base::Fail(std::move(values.error()));
  auto at = values->begin();
  for (std::size_t i : part) {
    const auto n = static_cast<std::ptrdiff_t>(ItemsOf(*items[i]));
    out[i] = Words(at, at + n);
    at += n;
  }
  return {};
}

// A round's tags in multiple memory area reads of at most kMaxMultipleItems items.
Parts::ManyWords ReadTags(const base::Context& ctx, Client& client,
                          std::span<const Item* const> items) {
  return linkstream::ReadInBatches(
      ctx, client, items, kMaxMultipleItems, ItemsOf,
      [&](std::span<const std::size_t> part, std::vector<base::Result<Words>>& out) {
        return ReadMultipleTags(ctx, client, items, part, out);
      },
      ReadTag);
}

// A test's request without a tag: the controller status read, which every FINS CPU answers.
base::Result<std::string> ProbeStatus(const base::Context& ctx, Client& client) {
  auto status = client.ReadStatus(ctx);
  if (!status) return base::Fail(std::move(status.error()));
  return fmt::format("the controller status read ({})", *status);
}

}  // namespace

const Parts& Driver() {
  static const Parts kParts = [] {
    auto parts = linkstream::WordParts<Item, ParseAddress>(kProtocol, "fins", ConfigOf, ReadTag,
                                                           WriteTag, LinkOf);
    parts.readMany = ReadTags;
    parts.probe = ProbeStatus;
    return parts;
  }();
  return kParts;
}

}  // namespace tarveloquin::protocols::fins
