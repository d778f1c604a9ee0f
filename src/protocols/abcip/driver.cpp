#include "protocols/abcip/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::abcip {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (base::TrimSpace(d.host).empty()) return base::Fail("host or IP address is required");
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (d.slot < 0 || d.slot > 31) return base::Fail("backplane slot must be 0-31");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<std::uint16_t>(d.port),
           .slot = static_cast<int>(d.slot)};
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return WithDefaults(c);
}

std::string LinkOf(const Config& c) {
  return fmt::format("{}:{} slot {}", c.host, c.port == 0 ? enip::kDefaultPort : c.port, c.slot);
}

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context& ctx, Client& client,
                                                 const std::string& name) {
  auto value = client.ReadTag(ctx, name, 1);
  if (!value) return base::Fail(std::move(value.error()));
  return Words(value->type, value->bytes);
}

base::Result<std::vector<base::Result<std::vector<std::uint16_t>>>> ReadTags(
    const base::Context& ctx, Client& client, std::span<const std::string* const> names) {
  auto values = client.ReadTags(ctx, names);
  if (!values) return base::Fail(std::move(values.error()));
  std::vector<base::Result<std::vector<std::uint16_t>>> out;
  out.reserve(values->size());
  for (auto& value : *values) {
    if (value) {
      out.push_back(Words(value->type, value->bytes));
    } else {
      out.push_back(base::Fail(std::move(value.error())));
    }
  }
  return out;
}

base::Status WriteTag(const base::Context& ctx, Client& client, const std::string& name,
                      const sources::WriteRequest& request) {
  auto current = client.ReadTag(ctx, name, 1);
  if (!current) return base::Fail(std::move(current.error()));
  auto bytes = EncodeForType(current->type, request);
  if (!bytes) return base::Fail(base::Wrapf(std::move(bytes.error()), "tag {}", name));
  return client.WriteTag(ctx, name, current->type, 1, *bytes);
}

sources::PolledKind<Config, std::string> PolledAbcip() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "allen-bradley",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(d.config);
              },
              .parse = [](const project::Tag& t) { return ParseAddr(t.source.path); },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const std::string& name) -> base::Result<sources::Reading> {
                auto words = ReadTag(ctx, static_cast<Client&>(conn), name);
                if (!words) return base::Fail(std::move(words.error()));
                return sources::Reading(std::move(*words));
              },
              .readMany =
                  [](const base::Context& ctx, sources::Conn& conn,
                     std::span<const std::string* const> names) {
                    return sources::ToReadings(ReadTags(ctx, static_cast<Client&>(conn), names));
                  },
              .link = [](const sources::Configured<Config>& d) { return LinkOf(d.config); },
              .write =
                  [](const base::Context& ctx, sources::Conn& conn, const std::string& name,
                     const sources::WriteRequest& request) {
                    return WriteTag(ctx, static_cast<Client&>(conn), name, request);
                  },
              .probe = [](const base::Context& ctx, sources::Conn& conn,
                          const project::Device&) -> base::Result<std::string> {
                auto name = static_cast<Client&>(conn).ReadIdentity(ctx);
                if (!name) return base::Fail(std::move(name.error()));
                if (name->empty()) return std::string("a read of its identity");
                // The product name is the controller's own text: shown bounded, controls escaped.
                return fmt::format("a read of its identity ({})", sources::DeviceText(*name));
              },
              // Connecting registers a session the controller answers.
              .connectAnswers = true,
          }};
}

}  // namespace tarveloquin::protocols::abcip
