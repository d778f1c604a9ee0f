// TwinCAT addressing: the variable path of a tag ("MAIN.fSpeed", "GVL.arr[3].x") and the AMS
// Net Id that names a runtime ("192.168.1.10.1.1"). Used by the driver and the design check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::twincat {

// Six bytes; all zero counts as not set.
struct NetID {
  std::array<std::uint8_t, 6> bytes{};

  bool IsZero() const;
  std::string ToString() const;  // "192.168.1.10.1.1"
  bool operator==(const NetID&) const = default;
};

// "192.168.1.10.1.1": six dotted parts, each 0-255 (blanks around the parts allowed).
base::Result<NetID> ParseNetID(std::string_view text);
// The Net Id of an IPv4 address: the address followed by ".1.1". Any other text fails.
base::Result<NetID> NetIDFromIP(std::string_view text);

// The trimmed variable path: identifiers joined by ".", each followed by any number of "[digits]".
base::Result<std::string> ParseSymbol(std::string_view text);

}  // namespace tarveloquin::protocols::twincat
