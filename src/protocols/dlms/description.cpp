// DLMS/COSEM meters' description: device rules, the OBIS address check, the meter password as a
// sign-in and the shared link, registered at program start.
#include <fmt/format.h>

#include <utility>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/dlms/obis.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

void CheckDlmsDevice(const project::Device& d, project::DeviceReport& report) {
  if (base::TrimSpace(d.host).empty()) report.Error("host", "host / IP is required");
  if (d.port < 0 || d.port > 65535) report.Error("port", "port must be 1-65535");
  if (d.dlmsClient < 0 || d.dlmsClient > 65535) {
    report.Error("dlmsClient", "client address must be 0-65535");
  }
  if (d.dlmsServer < 0 || d.dlmsServer > 65535) {
    report.Error("dlmsServer", "server address must be 0-65535");
  }
}

// Every client but the public one (16) signs in to the meter with a password.
std::vector<project::SignIn> DlmsSignIns(const project::Device& d) {
  if (d.dlmsClient == 0 || d.dlmsClient == 16) return {};
  return {{.ownerId = d.id,
           .field = "password",
           .what = "password",
           .name = d.name,
           .server = fmt::format("DLMS/COSEM meter {}:{}", d.host, d.port == 0 ? 4059 : d.port),
           .user = fmt::format("client {}", d.dlmsClient)}};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = "dlms-cosem",
     .deviceSignIns = DlmsSignIns,
     .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto a = ParseObisAddress(t.source.path); !a) return base::Fail(std::move(a.error()));
       return {};
     },
     .checkDevice = CheckDlmsDevice,
     .linkKey =
         [](const project::Device& d) { return project::EndpointLink(d.protocol, d, 4059); }}));

}  // namespace
}  // namespace tarveloquin::protocols::dlms
