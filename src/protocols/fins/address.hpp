// FINS memory-area addresses: a word ("D100", "CIO0") or one bit of a word ("D100.03").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::fins {

// The frame carries the word number in 16 bits.
inline constexpr int kMaxWord = 65535;

struct Address {
  std::string area;  // "D", "CIO", "W", "H", "A" or "E"
  int word = 0;
  int bit = -1;  // 0-15 for a bit address
  std::uint8_t wordCode = 0;
  std::uint8_t bitCode = 0;  // 0: the area has no bit access

  bool IsBit() const { return bit >= 0; }
  bool operator==(const Address&) const = default;
};

// Trims, ignores letter case; answers with the address quoted and the valid area names.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace tarveloquin::protocols::fins
