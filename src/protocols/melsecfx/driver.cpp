#include "protocols/melsecfx/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsecfx/line.hpp"

namespace tarveloquin::protocols::melsecfx {

namespace {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  Config c{.serialPort = d.serialPort,
           .baud = static_cast<int>(d.baud),
           .dataBits = static_cast<int>(d.dataBits),
           .parity = ParityLetter(d.parity),
           .host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .timeout = linkstream::AnswerTimeout(d, std::chrono::seconds(3))};
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  if (!d.serialPort.empty()) return fmt::format("{} {}", d.serialPort, d.baud);
  return fmt::format("{}:{}", d.host, d.port);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  if (auto st = linkstream::CheckWrite(item, request); !st) return st;
  if (item.addr.IsBit()) return client.WriteBit(ctx, item.addr, linkstream::BitState(request));
  const std::vector<std::uint16_t>& words = request.words;
  Bytes data;
  data.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    data.push_back(static_cast<std::uint8_t>(w & 0xFF));
    data.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return client.WriteWords(ctx, item.addr, data);
}

}  // namespace

const Parts& Driver() {
  static const Parts kParts = linkstream::WordParts<Item, ParseAddress>(
      kProtocol, "melsecfx", ConfigOf, linkstream::ReadBitOrWords<Client, Item>, WriteTag, LinkOf);
  return kParts;
}

}  // namespace tarveloquin::protocols::melsecfx
