#include "protocols/melsec/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::melsec {

namespace {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .timeout = linkstream::AnswerTimeout(d, std::chrono::seconds(3))};
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{}", d.host, d.port == 0 ? 5007 : d.port);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (auto st = linkstream::CheckWrite(item, request); !st) return st;
  if (item.addr.IsBit()) return client.WriteBits(ctx, item.addr, {linkstream::BitState(request)});
  return client.WriteWords(ctx, item.addr, request.words);
}

using Words = std::vector<std::uint16_t>;

// A random read carries a tag of a bit device as the word of 16 points holding it (from a multiple
// of 16, so a point near the end of the device never reads past it), a tag of one word as a word
// point and one of two words as a double word; wider tags are read alone.
bool InRandomRead(const Item& item) { return item.addr.IsBit() || item.words <= 2; }

// Reads the tags `part` names (at most kMaxRandomPoints) in one random read into `out`.
base::Status ReadRandomTags(const base::Context& ctx, Client& client,
                            std::span<const Item* const> items, std::span<const std::size_t> part,
                            std::vector<base::Result<Words>>& out) {
  std::vector<DevicePoint> words, dwords;
  std::vector<std::size_t> wordTags, dwordTags;
  for (std::size_t i : part) {
    const Address& a = items[i]->addr;
    const auto num = static_cast<std::uint32_t>(a.num);
    if (a.IsBit()) {
      words.push_back({.num = num & ~0xFu, .code = a.dev.code});
      wordTags.push_back(i);
    } else if (items[i]->words == 2) {
      dwords.push_back({.num = num, .code = a.dev.code});
      dwordTags.push_back(i);
    } else {
      words.push_back({.num = num, .code = a.dev.code});
      wordTags.push_back(i);
    }
  }
  auto data = client.ReadRandom(ctx, words, dwords);
  if (!data) return base::Fail(std::move(data.error()));
  auto word = [&](std::size_t at) {
    return static_cast<std::uint16_t>((*data)[at] | ((*data)[at + 1] << 8));
  };
  for (std::size_t k = 0; k < wordTags.size(); ++k) {
    const Address& a = items[wordTags[k]]->addr;
    const std::uint16_t w = word(2 * k);
    out[wordTags[k]] =
        a.IsBit() ? Words{static_cast<std::uint16_t>((w >> (a.num & 0xF)) & 1)} : Words{w};
  }
  const std::size_t dwordsAt = 2 * wordTags.size();
  for (std::size_t k = 0; k < dwordTags.size(); ++k) {
    out[dwordTags[k]] = Words{word(dwordsAt + 4 * k), word(dwordsAt + 4 * k + 2)};
  }
  return {};
}

// A round's tags in random reads of at most kMaxRandomPoints points, wider tags alone.
Parts::ManyWords ReadTags(const base::Context& ctx, Client& client,
                          std::span<const Item* const> items) {
  return linkstream::ReadInBatches(
      ctx, client, items, kMaxRandomPoints,
      [](const Item& item) { return InRandomRead(item) ? 1 : 0; },
      [&](std::span<const std::size_t> part, std::vector<base::Result<Words>>& out) {
        return ReadRandomTags(ctx, client, items, part, out);
      },
      linkstream::ReadBitOrWords<Client, Item>);
}

}  // namespace

const Parts& Driver() {
  static const Parts kParts = [] {
    auto parts = linkstream::WordParts<Item, ParseAddress>(
        kProtocol, "melsec", ConfigOf, linkstream::ReadBitOrWords<Client, Item>, WriteTag, LinkOf);
    parts.readMany = ReadTags;
    return parts;
  }();
  return kParts;
}

}  // namespace tarveloquin::protocols::melsec
