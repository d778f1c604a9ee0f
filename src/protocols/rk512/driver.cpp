#include "protocols/rk512/driver.hpp"

#include <chrono>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/fetchwrite/address.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/rk512/line.hpp"

namespace tarveloquin::protocols::rk512 {

std::string ParityLetter(std::string_view parity) {
  return linkstream::ParityLetter(kLine, parity);
}

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.serialPort).empty())
    return base::Fail("a serial port is required; RK512 has no TCP form");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  return Config{.mode = "serial",
                .serialPort = d.serialPort,
                .baud = static_cast<int>(d.baud),
                .dataBits = static_cast<int>(d.dataBits),
                .parity = ParityLetter(d.parity),
                .stopBits = static_cast<int>(d.stopBits == 0 ? 1 : d.stopBits),
                .timeout = d.limits.timeoutMs > 0
                               ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                               : base::Duration(std::chrono::seconds(5))};
}

std::string LinkOf(const project::Device& d) { return d.serialPort; }

base::Result<Item> ItemOf(const project::Tag& t) {
  return linkstream::WordItemOf<Item>(t, ParseAddress);
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  auto bytes = client.Fetch(ctx, kDataBlock, item.addr.db, item.addr.addr, item.words);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return fetchwrite::WordsOf(*bytes);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (request.words.empty()) return base::Fail("no value to write");
  // Nothing is cut: more words than the address holds are refused like fewer.
  if (request.words.size() != static_cast<std::size_t>(item.words)) {
    return base::Failf(
        "the address is {} data words wide but the tag's data type gives {}; set the data type "
        "to match",
        item.words, request.words.size());
  }
  Bytes data;
  data.reserve(request.words.size() * 2);
  for (std::uint16_t w : request.words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
  }
  return client.Send(ctx, kDataBlock, item.addr.db, item.addr.addr, item.words, data);
}

sources::PolledKind<Config, Item> PolledRk512() {
  return linkstream::PolledWords(linkstream::WordDriver<Client, Config, Item>{
      .protocol = kProtocol,
      .name = "rk512",
      .config = ConfigOf,
      .item = ItemOf,
      .read = ReadTag,
      .write = WriteTag,
      .link = LinkOf,
  });
}

sources::DriverKind<Config> Rk512Kind() {
  auto polled = PolledRk512();
  return linkstream::LinePolledKind<Config, Item>(std::string(kProtocol), std::move(polled.parse),
                                                  std::move(polled.spec));
}

}  // namespace tarveloquin::protocols::rk512
