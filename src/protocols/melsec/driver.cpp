#include "protocols/melsec/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::melsec {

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

base::Result<Item> ItemOf(const project::Tag& t) {
  return linkstream::WordItemOf<Item>(t, ParseAddress);
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  return linkstream::ReadBitOrWords(ctx, client, item);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (auto st = linkstream::CheckWrite(item, request); !st) return st;
  if (item.addr.IsBit()) return client.WriteBits(ctx, item.addr, {linkstream::BitState(request)});
  return client.WriteWords(ctx, item.addr, request.words);
}

sources::PolledKind<Config, Item> PolledMelsec() {
  return linkstream::PolledWords(linkstream::WordDriver<Client, Config, Item>{
      .protocol = kProtocol,
      .name = "melsec",
      .config = ConfigOf,
      .item = ItemOf,
      .read = ReadTag,
      .write = WriteTag,
      .link = LinkOf,
  });
}

}  // namespace tarveloquin::protocols::melsec
