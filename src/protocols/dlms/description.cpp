// DLMS/COSEM meters' description: device rules, the OBIS address check, the meter password as a
// sign-in, the shared link and the meter's own settings (settings.hpp), registered at program
// start.
#include <fmt/format.h>

#include <utility>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/dlms/obis.hpp"
#include "protocols/dlms/settings.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

void CheckDlmsDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host / IP is required");
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  const Settings own = SettingsOf(d);
  if (own.client < 0 || own.client > 65535) {
    report.Error(kClientKey, "client address must be 0-65535");
  }
  if (own.server < 0 || own.server > 65535) {
    report.Error(kServerKey, "server address must be 0-65535");
  }
}

// Every client but the public one (16) signs in to the meter with a password.
std::vector<project::SignIn> DlmsSignIns(const project::Device& d) {
  const std::int64_t client = SettingsOf(d).client;
  if (client == 0 || client == 16) return {};
  return {{.ownerId = d.id,
           .field = "password",
           .what = "password",
           .name = d.name,
           .server = fmt::format("DLMS/COSEM meter {}:{}", d.host, d.port == 0 ? 4059 : d.port),
           .user = fmt::format("client {}", client)}};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "dlms-cosem",
     .deviceSignIns = DlmsSignIns,
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseObisAddress(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckDlmsDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d, 4059); },
     .deviceSettings = {{.key = std::string(kClientKey), .kind = project::OwnSettingKind::kInteger},
                        {.key = std::string(kServerKey),
                         .kind = project::OwnSettingKind::kInteger}}}));

}  // namespace
}  // namespace tarveloquin::protocols::dlms
