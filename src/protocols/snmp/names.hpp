// The names a "snmp" device's settings use, read by the client and checked by the description:
// the kind, the versions, the security levels and the credential store's pass phrase fields.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::snmp {

inline constexpr std::string_view kProtocol = "snmp";
// The credential store's fields of a version 3 user's pass phrases, under the device's id.
inline constexpr std::string_view kAuthPasswordField = "authPassword";
inline constexpr std::string_view kPrivPasswordField = "privPassword";

inline constexpr std::string_view kNoAuthNoPriv = "noAuthNoPriv";
inline constexpr std::string_view kAuthNoPriv = "authNoPriv";
inline constexpr std::string_view kAuthPriv = "authPriv";

// The number on the wire: 0 version 1, 1 version 2c, 3 version 3.
enum class Version : int { kV1 = 0, kV2c = 1, kV3 = 3 };

// "", "2", "2c", "v2c" give 2c; "1", "v1" give 1; "3", "v3" give 3; anything else (other letter
// case included) "snmp: unknown version %q (use v1, v2c, v3)".
base::Result<Version> ParseVersion(std::string_view text);

}  // namespace tarveloquin::protocols::snmp
