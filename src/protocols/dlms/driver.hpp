// The "dlms-cosem" driver: a device's settings into the client's Config, a tag's OBIS code, and
// the register read behind it, scaled, for the generic poller. Read-only.
#pragma once

#include <string>
#include <string_view>

#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/dlms/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::dlms {

inline constexpr std::string_view kProtocol = "dlms-cosem";
// The credential store's field of a meter's low-level password.
inline constexpr std::string_view kPasswordField = "password";

// The device's settings without the password: host, port, wrapper ports and the time-out rounded
// up to whole seconds.
base::Result<Config> ConfigOf(const project::Device& d);
// The config with the password the credential store holds for the device, if any: with one the
// association is "low", without one "none".
Config WithSecret(Config c, const project::Device& d, const sources::Deps& deps);
// "host:port", the port 4059 when 0; an IPv6 literal without brackets.
std::string LinkOf(const project::Device& d);
// A tag's OBIS code.
base::Result<Obis> AddressOf(const project::Tag& t);
// The register's value, scaled by its scaler_unit.
base::Result<sources::Reading> ReadRegister(const base::Context& ctx, Client& client,
                                            const Obis& obis);

sources::PolledSpec<Config, Obis> DlmsSpec();
// The registered kind: the generic poller with each device's password looked up.
sources::DriverKind<Config> DlmsKind();

}  // namespace tarveloquin::protocols::dlms
