// DirectNET V-memory addresses: an octal word number as the manuals write it ("V2000"), turned
// into the reference address the header carries (the octal value plus 1).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::directnet {

// The header carries the reference address in 16 bits: V0 to V177776.
inline constexpr int kMaxReference = 0xFFFF;

// Trims white space, ignores letter case and one leading "V": "V2000" gives 0x0401, "v0" gives 1.
base::Result<int> VAddress(std::string_view text);

}  // namespace tarveloquin::protocols::directnet
