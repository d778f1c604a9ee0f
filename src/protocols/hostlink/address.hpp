// Host Link (C-mode) word addresses: an area name and a word number, "D100", "CIO0", "W3".
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::hostlink {

// The frame carries word numbers and counts in four decimal digits.
inline constexpr int kMaxWord = 9999;

struct Address {
  std::string area;  // "D", "CIO", "H", "A" or "W"
  int word = 0;
  bool operator==(const Address&) const = default;
};

// Trims, ignores letter case; answers with the address quoted and the valid area names.
base::Result<Address> ParseAddress(std::string_view text);

// The two-letter header codes of an area (empty for an unknown area).
std::string_view ReadCode(std::string_view area);
std::string_view WriteCode(std::string_view area);

}  // namespace tarveloquin::protocols::hostlink
