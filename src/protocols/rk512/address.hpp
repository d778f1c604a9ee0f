// RK512 addresses: data words of a data block, written DB1.DW0 (DB1.DBW0 and DB1.0 alike: the
// number is a data word, not a byte offset). Numbers the telegram cannot carry are refused: a data
// block above 255, a word above 65535, and any negative.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::rk512 {

inline constexpr std::string_view kProtocol = "siemens-rk512";

// The area the telegram carries for a data block.
inline constexpr std::uint8_t kDataBlock = 1;
// The telegram's fields: one byte of data block number, two bytes of start word and of count.
inline constexpr std::int64_t kMaxDB = 255;
inline constexpr std::int64_t kMaxWord = 65535;

struct Addr {
  int db = 0;
  int addr = 0;  // the start data word
  bool operator==(const Addr&) const = default;
};

base::Result<Addr> ParseAddress(std::string_view text);

}  // namespace tarveloquin::protocols::rk512
