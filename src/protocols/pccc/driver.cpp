#include "protocols/pccc/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/text.hpp"

namespace tarveloquin::protocols::pccc {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.host).empty()) return base::Fail("host or IP address is required");
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port)};
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return WithDefaults(c);
}

std::string LinkOf(const Config& c) {
  return fmt::format("{}:{}", c.host, c.port == 0 ? enip::kDefaultPort : c.port);
}

base::Result<std::vector<std::uint16_t>> ReadItem(const base::Context& ctx, Client& client,
                                                  const Address& a) {
  auto bytes = client.Read(ctx, a, 1);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  if (a.bit < 0) return sources::LittleEndianWords(*bytes, ValueSize(a));
  auto words = sources::LittleEndianWords(*bytes, 2);
  if (!words) return base::Fail(std::move(words.error()));
  if (words->empty()) return base::Fail("pccc: the controller sent no word");
  return std::vector<std::uint16_t>{static_cast<std::uint16_t>(((*words)[0] >> a.bit) & 1U)};
}

base::Status WriteItem(const base::Context& ctx, Client& client, const Address& a,
                       const sources::WriteRequest& request) {
  if (request.words.empty()) return base::Fail("no value to write");
  if (a.bit >= 0) {
    const bool on = request.value.is_boolean() ? request.value.get<bool>() : request.words[0] != 0;
    return client.WriteBit(ctx, a, on);
  }
  const int size = ValueSize(a);
  const int given = static_cast<int>(request.words.size() * 2);
  // A value wider or narrower than the element would go out cut or padded: refused.
  if (given != size) {
    return base::Failf(
        "the {} file holds {}-byte elements but the tag's data type gives {} bytes; set the data "
        "type to match",
        a.letter, size, given);
  }
  Bytes data;
  for (std::uint16_t w : request.words) {
    data.push_back(static_cast<std::uint8_t>(w >> 8));
    data.push_back(static_cast<std::uint8_t>(w));
  }
  std::reverse(data.begin(), data.end());
  return client.Write(ctx, a, data);
}

sources::PolledKind<Config, Address> PolledPccc() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "pccc",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(d.config);
              },
              .parse = [](const project::Tag& t) { return ParseAddress(t.source.path); },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Address& a) -> base::Result<sources::Reading> {
                auto words = ReadItem(ctx, static_cast<Client&>(conn), a);
                if (!words) return base::Fail(std::move(words.error()));
                return sources::Reading(std::move(*words));
              },
              .link = [](const sources::Configured<Config>& d) { return LinkOf(d.config); },
              .write =
                  [](const base::Context& ctx, sources::Conn& conn, const Address& a,
                     const sources::WriteRequest& request) {
                    return WriteItem(ctx, static_cast<Client&>(conn), a, request);
                  },
              // Connecting registers a session the controller answers.
              .connectAnswers = true,
          }};
}

}  // namespace tarveloquin::protocols::pccc
