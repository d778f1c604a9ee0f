#include "protocols/twincat/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "sources/answered.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::twincat {

int WidthOf(std::string_view dataType) {
  if (auto type = tags::ParseDataType(dataType); type && *type == tags::DataType::kBool) return 1;
  return 2 * sources::WordCount(dataType);
}

base::Result<Item> ParseItem(const project::Tag& t) {
  auto symbol = ParseSymbol(t.source.path);
  if (!symbol) return base::Fail(std::move(symbol.error()));
  return Item{.symbol = std::move(*symbol), .bytes = WidthOf(t.dataType)};
}

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  Config c{.host = d.host,
           .port = static_cast<std::uint16_t>(d.port),
           .targetNetId = d.targetNetId,
           .targetPort = static_cast<std::uint16_t>(d.targetPort & 0xFFFF),
           .sourceNetId = d.sourceNetId};
  // Whole seconds: 1500 ms is 1 s, and anything below one second the 5 s default.
  const std::int64_t seconds = d.limits.timeoutMs / 1000;
  c.timeout = seconds > 0 ? base::Duration(std::chrono::seconds(seconds))
                          : base::Duration(std::chrono::seconds(5));
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{} ams {}:{}", d.host, d.port == 0 ? kDefaultPort : d.port, d.targetNetId,
                     d.targetPort);
}

namespace {

// The item's words from the bytes read for it.
base::Result<std::vector<std::uint16_t>> WordsOf(const Item& item, Bytes bytes) {
  if (bytes.size() < static_cast<std::size_t>(item.bytes)) {
    return base::Fail(fmt::format("need {} bytes, got {}", item.bytes, bytes.size()));
  }
  bytes.resize(static_cast<std::size_t>(item.bytes));
  return sources::LittleEndianWords(bytes, item.bytes);
}

}  // namespace

base::Result<std::vector<std::uint16_t>> ReadItem(const base::Context& ctx, Client& client,
                                                  const Item& item) {
  auto bytes = client.ReadSymbol(ctx, item.symbol, static_cast<std::uint32_t>(item.bytes));
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return WordsOf(item, std::move(*bytes));
}

base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadItems(
    const base::Context& ctx, Client& client, std::span<const Item* const> items) {
  std::vector<Client::SymbolRead> reads;
  reads.reserve(items.size());
  for (const Item* item : items) {
    reads.push_back({.name = &item->symbol, .size = static_cast<std::uint32_t>(item->bytes)});
  }
  auto got = client.ReadSymbols(ctx, reads);
  if (!got) return base::Fail(std::move(got.error()));
  std::vector<base::Result<std::vector<std::uint16_t>>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& bytes = (*got)[i];
    if (!bytes) {
      out.push_back(base::Fail(std::move(bytes.error())));
    } else {
      out.push_back(WordsOf(*items[i], std::move(*bytes)));
    }
  }
  return out;
}

base::Result<Bytes> EncodeItem(const Item& item, const sources::WriteRequest& request) {
  const auto& words = request.words;
  if (words.empty()) return base::Fail("no value to write");
  const std::size_t given = 2 * words.size();
  const auto width = static_cast<std::size_t>(item.bytes);
  if (width == 1) {
    // One word holding 0-255; more words or a larger value would be cut.
    if (words.size() > 1) {
      return base::Fail(fmt::format(
          "the symbol is 1 bytes wide but the tag's data type gives {}; set the data type to "
          "match",
          given));
    }
    if (words[0] > 0xFF) {
      return base::Fail(
          fmt::format("the symbol is one byte wide and takes 0-255; the value gives {}", words[0]));
    }
    return Bytes{static_cast<std::uint8_t>(words[0])};
  }
  if (given != width) {
    return base::Fail(fmt::format(
        "the symbol is {} bytes wide but the tag's data type gives {}; set the data type to match",
        width, given));
  }
  // The first word is the most significant; the value goes out least significant byte first.
  Bytes out;
  out.reserve(width);
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    out.push_back(static_cast<std::uint8_t>(*it & 0xFF));
    out.push_back(static_cast<std::uint8_t>(*it >> 8));
  }
  return out;
}

base::Status WriteItem(const base::Context& ctx, Client& client, const Item& item,
                       const sources::WriteRequest& request) {
  auto data = EncodeItem(item, request);
  if (!data) return base::Fail(std::move(data.error()));
  return client.WriteSymbol(ctx, item.symbol, *data);
}

sources::PolledKind<Config, Item> PolledTwincat() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "twincat",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(d.config);
              },
              .parse = ParseItem,
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Item& item) -> base::Result<sources::Reading> {
                auto words = ReadItem(ctx, static_cast<Client&>(conn), item);
                if (!words) return base::Fail(std::move(words.error()));
                return sources::Reading(std::move(*words));
              },
              .readMany =
                  [](const base::Context& ctx, sources::Conn& conn,
                     std::span<const Item* const> items) {
                    return sources::ToReadings(ReadItems(ctx, static_cast<Client&>(conn), items));
                  },
              .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
              .write =
                  [](const base::Context& ctx, sources::Conn& conn, const Item& item,
                     const sources::WriteRequest& request) {
                    return WriteItem(ctx, static_cast<Client&>(conn), item, request);
                  },
              .probe = [](const base::Context& ctx, sources::Conn& conn,
                          const project::Device&) -> base::Result<std::string> {
                auto info = static_cast<Client&>(conn).ReadDeviceInfo(ctx);
                if (!info) return base::Fail(std::move(info.error()));
                // The name is the runtime's own text: shown bounded, its controls escaped.
                return fmt::format("ReadDeviceInfo ({} {}.{}.{})", sources::DeviceText(info->name),
                                   static_cast<int>(info->major), static_cast<int>(info->minor),
                                   info->build);
              },
              // Connecting reads the device information, which the device answers.
              .connectAnswers = true,
          }};
}

}  // namespace tarveloquin::protocols::twincat
