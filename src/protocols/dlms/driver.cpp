#include "protocols/dlms/driver.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "protocols/dlms/settings.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::dlms {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  const Settings own = SettingsOf(d);
  if (own.client < 0 || own.client > 65535) return base::Fail("client address must be 0-65535");
  if (own.server < 0 || own.server > 65535) return base::Fail("server address must be 0-65535");
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = static_cast<int>(d.port),
           .client = static_cast<std::uint16_t>(own.client),
           .server = static_cast<std::uint16_t>(own.server),
           .auth = "none"};
  const std::int64_t ms = d.limits.timeoutMs;
  // Rounded up without adding first, so the largest setting cannot overflow.
  c.timeoutSec =
      ms <= 0 ? 10
              : static_cast<int>(std::min<std::int64_t>(ms / 1000 + (ms % 1000 != 0), 1 << 30));
  return c.WithDefaults();
}

Config WithSecret(Config c, const project::Device& d, const sources::Deps& deps) {
  c.password = deps.secret ? deps.secret(d.id, kPasswordField) : std::string();
  c.auth = c.password.empty() ? "none" : "low";
  return c;
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{}", base::TrimSpace(d.host), d.port == 0 ? kDefaultPort : d.port);
}

base::Result<Obis> AddressOf(const project::Tag& t) { return ParseObisAddress(t.source.path); }

base::Result<sources::Reading> ReadRegister(const base::Context& ctx, Client& client,
                                            const Obis& obis) {
  auto reg = client.GetRegister(ctx, obis);
  if (!reg) return base::Fail(std::move(reg.error()));
  return sources::Reading(reg->value);
}

sources::PolledSpec<Config, Obis> DlmsSpec() {
  return {
      .name = "dlms",
      .dial = sources::DialNew<Client>(),
      .parse = AddressOf,
      .read = sources::ReadAs(ReadRegister),
      .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
      // Connecting is the association the meter answers.
      .connectAnswers = true,
  };
}

sources::DriverKind<Config> DlmsKind() {
  sources::DriverKind<Config> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = ConfigOf;
  kind.make = [spec = DlmsSpec()](const project::Project& project,
                                  std::vector<sources::Configured<Config>> devices,
                                  const sources::Deps& deps) {
    for (sources::Configured<Config>& d : devices) d.config = WithSecret(d.config, d.device, deps);
    return sources::NewPolled(spec, project, std::move(devices), deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::dlms
