#include "protocols/hostlink/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/hostlink/line.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::hostlink {

namespace {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  Config c{.serialPort = d.serialPort,
           .baud = static_cast<int>(d.baud),
           .parity = ParityLetter(d.parity),
           .host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .node = d.unitId,  // a unit outside 0-99 fails at connect
           .timeout = linkstream::AnswerTimeout(d, std::chrono::seconds(3))};
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  if (!d.serialPort.empty()) return fmt::format("{} {}", d.serialPort, d.baud);
  return fmt::format("{}:{}", d.host, d.port);
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const Item& item) {
  return client.ReadWords(ctx, item.addr, item.words);
}

base::Status WriteTag(const base::Context& ctx, Client& client, const Item& item,
                      const sources::WriteRequest& request) {
  const std::vector<std::uint16_t>& words = request.words;
  if (words.empty()) return base::Fail("no value to write");
  if (auto st = linkstream::CheckWordWidth(item.words, words.size()); !st) return st;
  return client.WriteWords(ctx, item.addr, words);
}

}  // namespace

const Parts& Driver() {
  static const Parts kParts = linkstream::WordParts<Item, ParseAddress>(
      kProtocol, "hostlink", ConfigOf, ReadTag, WriteTag, LinkOf);
  return kParts;
}

}  // namespace tarveloquin::protocols::hostlink
