#include "protocols/hostlink/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/text.hpp"

namespace tarveloquin::protocols::hostlink {

std::string ParityLetter(std::string_view parity) {
  if (parity == "odd") return "O";
  if (parity == "none") return "N";
  return "E";
}

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (d.baud < 0 || d.baud > 4'000'000) return base::Fail("baud rate must be 1-4000000");
  Config c{.serialPort = d.serialPort,
           .baud = static_cast<int>(d.baud),
           .parity = ParityLetter(d.parity),
           .host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .node = d.unitId,  // a unit outside 0-99 fails at connect
           .timeout = d.limits.timeoutMs >= 1
                          ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                          : base::Duration(std::chrono::seconds(3))};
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
  // Nothing is cut: words past the tag's width are refused, not dropped.
  if (words.size() > static_cast<std::size_t>(item.words)) {
    return base::Failf(
        "the tag's data type is {} words wide but the value gives {}; set the data type to match",
        item.words, words.size());
  }
  return client.WriteWords(ctx, item.addr, words);
}

sources::PolledKind<Config, Item> PolledHostLink() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "hostlink",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(d.config);
              },
              .parse = [](const project::Tag& t) -> base::Result<Item> {
                auto a = ParseAddress(t.source.path);
                if (!a) return base::Fail(std::move(a.error()));
                return Item{.addr = std::move(*a), .words = sources::WordCount(t.dataType)};
              },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Item& item) -> base::Result<sources::Reading> {
                auto words = ReadTag(ctx, static_cast<Client&>(conn), item);
                if (!words) return base::Fail(std::move(words.error()));
                return sources::Reading(std::move(*words));
              },
              .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
              .write =
                  [](const base::Context& ctx, sources::Conn& conn, const Item& item,
                     const sources::WriteRequest& request) {
                    return WriteTag(ctx, static_cast<Client&>(conn), item, request);
                  },
          }};
}

}  // namespace tarveloquin::protocols::hostlink
