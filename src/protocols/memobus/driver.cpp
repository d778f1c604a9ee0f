#include "protocols/memobus/driver.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "project/serial_line.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/memobus/line.hpp"

namespace tarveloquin::protocols::memobus {

std::string ParityLetter(std::string_view parity) {
  return linkstream::ParityLetter(kLine, parity);
}

namespace {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  const std::int64_t ms = d.limits.timeoutMs;
  // Rounded up without adding first, so the largest setting cannot overflow.
  const std::int64_t sec = ms / 1000 + (ms % 1000 != 0);
  Config c{.framing = d.serialPort.empty() ? "tcp" : "rtu",
           .serialPort = d.serialPort,
           .baud = static_cast<int>(d.baud),
           .parity = ParityLetter(d.parity),
           .host = d.host,
           // A port outside 0-65535 fails at connect.
           .port = d.port >= 0 && d.port <= 65535 ? static_cast<int>(d.port) : -1,
           .slave = static_cast<std::uint8_t>(d.unitId & 0xFF),
           .timeoutSec = ms > 0 ? static_cast<int>(std::min<std::int64_t>(sec, 86'400)) : 3,
           .retries = static_cast<int>(std::clamp<std::int64_t>(d.limits.retries, 0, 100))};
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  if (!d.serialPort.empty()) {
    return fmt::format("{} {} station {}", d.serialPort, d.baud, d.unitId);
  }
  return fmt::format("{}:{} station {}", d.host, d.port == 0 ? 502 : d.port, d.unitId);
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  const Address& a = item.addr;
  if (a.NeedsReadModifyWrite()) {
    // The bit functions do not reach this word: its bit is read in the MW register.
    auto word = client.ReadWords(ctx, Address{.type = RegisterType::kMW, .word = a.word}, 1);
    if (!word) return base::Fail(std::move(word.error()));
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(((*word)[0] >> a.bit) & 1)};
  }
  if (a.IsBit()) {
    auto bits = client.ReadBits(ctx, a, 1);
    if (!bits) return base::Fail(std::move(bits.error()));
    if (bits->empty()) return base::Fail("memobus: no bit returned");
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>((*bits)[0] ? 1 : 0)};
  }
  return client.ReadWords(ctx, a, item.words);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (auto st = linkstream::CheckWrite(item, request); !st) return st;
  if (item.addr.IsBit()) return client.WriteBit(ctx, item.addr, linkstream::BitState(request));
  return client.WriteWords(ctx, item.addr, request.words);
}

}  // namespace

const Parts& Driver() {
  static const Parts kParts = linkstream::WordParts<Item, ParseAddress>(
      kProtocol, "memobus", ConfigOf, ReadTag, WriteTag, LinkOf);
  return kParts;
}

}  // namespace tarveloquin::protocols::memobus
