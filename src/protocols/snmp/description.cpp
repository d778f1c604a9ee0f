// The "snmp" source kind's description: device rules, a version 3 user's pass phrases as its
// sign-ins, the OID check and the shared link, registered at program start.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/names.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

bool IsV3(const project::Device& d) { return d.version == "3" || d.version == "v3"; }

void CheckDevice(const project::Device& d, project::DeviceReport& report) {
  if (Blank(d.host)) report.Error("host", "host or IP address is required");
  if (!ParseVersion(d.version)) report.Error("version", "version must be 1, 2c or 3");
  if (d.trapPort < 0 || d.trapPort > 65535) report.Error("trapPort", "trap port must be 0-65535");
  if (!IsV3(d)) return;
  if (Blank(d.username)) report.Error("username", "a version 3 device needs a user name");
  const std::string& level = d.securityLevel;
  if (!level.empty() && level != kNoAuthNoPriv && level != kAuthNoPriv && level != kAuthPriv) {
    report.Error("securityLevel", "security level must be noAuthNoPriv, authNoPriv or authPriv");
  }
}

// A version 3 user's pass phrases, as the level asks for them.
std::vector<project::SignIn> SignIns(const project::Device& d) {
  if (!IsV3(d) || Blank(d.username)) return {};
  const std::string server = fmt::format("SNMP agent {}:{}", d.host, d.port == 0 ? 161 : d.port);
  std::vector<project::SignIn> out;
  if (d.securityLevel == kAuthNoPriv || d.securityLevel == kAuthPriv) {
    out.push_back({d.id, std::string(kAuthPasswordField), "authentication pass phrase", d.name,
                   server, d.username});
  }
  if (d.securityLevel == kAuthPriv) {
    out.push_back(
        {d.id, std::string(kPrivPasswordField), "privacy pass phrase", d.name, server, d.username});
  }
  return out;
}

base::Status CheckAddress(const project::Tag& tag) {
  if (auto oid = ParseOID(tag.source.path); !oid) return base::Fail(std::move(oid.error()));
  return {};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     .deviceSignIns = SignIns,
     .checkAddress = CheckAddress,
     .checkDevice = CheckDevice,
     .linkKey = [](const project::Device& d) { return project::EndpointLink(d.protocol, d); }}));

}  // namespace
}  // namespace tarveloquin::protocols::snmp
