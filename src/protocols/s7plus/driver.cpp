#include "protocols/s7plus/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

// A device's number as an int, kept out of range (so the client refuses it) when it does not fit.
int Clamped(std::int64_t v) {
  if (v < -1) return -1;
  if (v > 0xFFFFF) return 0xFFFFF;
  return static_cast<int>(v);
}

}  // namespace

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.host).empty()) return base::Fail("host / IP is required");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = Clamped(d.port),
           .rack = Clamped(d.rack),
           .slot = Clamped(d.slot)};
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return c;
}

std::string LinkOf(const Config& c) {
  return fmt::format("{}:{}", c.host, c.port == 0 ? 102 : c.port);
}

base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Item& item) {
  ItemResults results = client.Read(ctx, std::span<const Item>(&item, 1));
  if (results.empty()) return base::Failf("s7plus: no value for {}", item.symbol);
  return std::move(results.front());
}

sources::PolledKind<Config, Item> PolledS7Plus() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "s7plus",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(d.config);
              },
              .parse = [](const project::Tag& t) { return ParseItem(t.source.path, t.dataType); },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Item& item) -> base::Result<sources::Reading> {
                auto value = ReadValue(ctx, static_cast<Client&>(conn), item);
                if (!value) return base::Fail(std::move(value.error()));
                return sources::Reading(std::move(*value));
              },
              .link = [](const sources::Configured<Config>& d) { return LinkOf(d.config); },
              // Connecting creates a session the CPU answers.
              .connectAnswers = true,
          }};
}

}  // namespace tarveloquin::protocols::s7plus
