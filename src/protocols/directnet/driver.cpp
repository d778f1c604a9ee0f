#include "protocols/directnet/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/directnet/address.hpp"
#include "protocols/directnet/line.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/linkstream/stream_or_line.hpp"

namespace tarveloquin::protocols::directnet {

int ElemOf(std::string_view /*dataType*/, int bytes) {
  // The width follows the data type's word count: a 32-bit type is one 4-byte element, a 64-bit
  // type one 8-byte element, everything else one 16-bit word.
  return bytes == 4 || bytes == 8 ? bytes : 2;
}

std::string ParityOf(std::string_view parity) { return linkstream::ParityLetter(kLine, parity); }

base::Result<Config> ConfigOf(const project::Device& d) {
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  Config c{.serialPort = d.serialPort,
           .baud = static_cast<int>(d.baud),
           .parity = ParityOf(d.parity),
           // A station outside 1-90 is a validation error; here it only fails at the station.
           .slave = static_cast<int>(d.unitId),
           .timeout = linkstream::AnswerTimeout(d, std::chrono::seconds(3))};
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{} station {}", d.serialPort, d.unitId);
}

base::Result<Item> ItemOf(const project::Tag& t) {
  auto addr = VAddress(t.source.path);
  if (!addr) return base::Fail(std::move(addr.error()));
  const int bytes = std::max(2, sources::WordCount(t.dataType) * 2);
  return Item{.addr = *addr, .bytes = bytes, .elem = ElemOf(t.dataType, bytes)};
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  auto bytes = client.ReadBytes(ctx, item.addr, item.bytes);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return sources::LittleEndianWords(*bytes, item.elem);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (request.words.empty()) return base::Fail("no value to write");
  const std::size_t given = request.words.size() * 2;
  // Nothing is cut: a value wider than the tag is refused like a narrower one.
  if (given != static_cast<std::size_t>(item.bytes)) {
    return base::Failf("the tag is {} bytes wide but the value gives {}", item.bytes, given);
  }
  Bytes data;
  data.reserve(given);
  for (std::uint16_t w : request.words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  for (std::size_t at = 0; at + static_cast<std::size_t>(item.elem) <= data.size();
       at += static_cast<std::size_t>(item.elem)) {
    std::reverse(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at) + item.elem);
  }
  return client.WriteBytes(ctx, item.addr, data);
}

sources::PolledKind<Config, Item> PolledDirectNet() {
  return linkstream::PolledWords(linkstream::WordDriver<Client, Config, Item>{
      .protocol = kProtocol,
      .name = "directnet",
      .config = ConfigOf,
      .item = ItemOf,
      .read = ReadTag,
      .write = WriteTag,
      .link = LinkOf,
  });
}

sources::DriverKind<Config> DirectNetKind() {
  auto polled = PolledDirectNet();
  return linkstream::LinePolledKind<Config, Item>(std::string(kProtocol), std::move(polled.parse),
                                                  std::move(polled.spec));
}

}  // namespace tarveloquin::protocols::directnet
