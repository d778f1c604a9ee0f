#include "protocols/gesrtp/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::gesrtp {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  return WithDefaults(
      {.host = std::string(base::TrimSpace(d.host)),
       .port = static_cast<std::uint16_t>(d.port),
       .timeout = d.limits.timeoutMs > 0
                      ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                      : base::Duration(std::chrono::seconds(3))});
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{}", d.host, sources::PortOr(d.port, kDefaultPort));
}

base::Result<Item> TagItem(const project::Tag& t) {
  return ItemOf(t.source.path, t.dataType, sources::ByteCount(t.dataType));
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  auto bytes =
      client.ReadBytes(ctx, item.addr, item.point ? 1 : static_cast<std::size_t>(item.bytes));
  if (!bytes) return base::Fail(std::move(bytes.error()));
  if (item.point) {
    const int bit = static_cast<int>((item.addr.num - 1) % 8);
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(((*bytes)[0] >> bit) & 1)};
  }
  return sources::LittleEndianWords(*bytes, 2);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  const std::vector<std::uint16_t>& words = request.words;
  if (words.empty()) return base::Fail("no value to write");
  if (item.addr.IsBit()) {
    return base::Fail(base::Error::Wrap(
        "read-only: the discrete areas (I, Q) are not written by this runtime; write a register "
        "instead",
        sources::ReadOnlyError()));
  }
  // Nothing is cut: a value of another width than the tag's is refused.
  const std::size_t given = 2 * words.size();
  if (given != static_cast<std::size_t>(item.bytes)) {
    return base::Failf("the tag is {} bytes wide but the value gives {}", item.bytes, given);
  }
  Bytes data;
  data.reserve(given);
  for (std::uint16_t w : words) {
    data.push_back(static_cast<std::uint8_t>(w));
    data.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return client.WriteBytes(ctx, item.addr, item.bytes / 2, data);
}

sources::PolledKind<Config, Item> PolledSrtp() {
  return linkstream::PolledWords(linkstream::WordDriver<Client, Config, Item>{
      .protocol = kProtocol,
      .name = "gesrtp",
      .config = ConfigOf,
      .item = TagItem,
      .read = ReadTag,
      .write = WriteTag,
      .link = LinkOf,
  });
}

}  // namespace tarveloquin::protocols::gesrtp
