#include "protocols/fetchwrite/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::fetchwrite {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.host).empty()) return base::Fail("host / IP is required");
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port == 0 ? 102 : d.port)};
  c.timeout = d.limits.timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                                     : base::Duration(std::chrono::seconds(5));
  return c;
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{}", d.host, d.port == 0 ? 102 : d.port);
}

base::Result<Item> ItemOf(const project::Tag& t) {
  auto a = ParseAddress(t.source.path);
  if (!a) return base::Fail(std::move(a.error()));
  const int width = std::max(2, 2 * sources::WordCount(t.dataType));
  return Item{.addr = *a, .count = a->area == kDataBlock ? width / 2 : width};
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  auto bytes = client.Fetch(ctx, item.addr.area, item.addr.db, item.addr.addr, item.count);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return WordsOf(*bytes);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (request.words.empty()) return base::Fail("no value to write");
  const std::size_t width = static_cast<std::size_t>(item.Width());
  // Nothing is cut: a value of more bytes than the address is refused like one of fewer.
  if (2 * request.words.size() != width) {
    return base::Failf(
        "the address is {} bytes wide but the tag's data type gives {}; set the data type to "
        "match",
        width, 2 * request.words.size());
  }
  Bytes data;
  data.reserve(width);
  for (std::uint16_t w : request.words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
  }
  return client.Write(ctx, item.addr.area, item.addr.db, item.addr.addr, item.count, data);
}

sources::PolledKind<Config, Item> PolledFetchWrite() {
  return linkstream::PolledWords(linkstream::WordDriver<Client, Config, Item>{
      .protocol = kProtocol,
      .name = "fetchwrite",
      .config = ConfigOf,
      .item = ItemOf,
      .read = ReadTag,
      .write = WriteTag,
      .link = LinkOf,
  });
}

}  // namespace tarveloquin::protocols::fetchwrite
