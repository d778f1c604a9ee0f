// Fetch/Write addresses written the S5 way: a data word of a data block (DB1.DBW0, DB1.DW0 or
// DB1.0: the number is a data word, not a byte offset), or a byte of flags (M), inputs (E),
// outputs (A), peripheral I/O (P) or a counter (Z). Numbers the 16-byte header cannot carry
// are refused: a data block above 255, a word, byte or counter above 65535, and any negative.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::fetchwrite {

inline constexpr std::string_view kProtocol = "siemens-fetchwrite";

// Area (ORG) identifiers.
inline constexpr std::uint8_t kDataBlock = 1;
inline constexpr std::uint8_t kFlags = 2;
inline constexpr std::uint8_t kInputs = 3;
inline constexpr std::uint8_t kOutputs = 4;
inline constexpr std::uint8_t kPeripheral = 5;
inline constexpr std::uint8_t kCounters = 6;

// The header's fields: one byte of data block number, two bytes of start and of length.
inline constexpr std::int64_t kMaxDB = 255;
inline constexpr std::int64_t kMaxStart = 65535;

struct Addr {
  std::uint8_t area = 0;
  int db = 0;    // 0 outside data blocks
  int addr = 0;  // data word in a data block, byte in M, E, A and P, counter number in Z
  bool operator==(const Addr&) const = default;
};

base::Result<Addr> ParseAddress(std::string_view text);

// A number field of an address: a decimal integer with an optional leading "+" or "-" and nothing
// else (no blanks). `written` tells whether the text is one; `value` holds it when it also lies in
// 0-max (a run of digits too long for 64 bits is out of range too).
struct FieldNumber {
  bool written = false;
  std::optional<int> value;
};
FieldNumber ReadField(std::string_view text, std::int64_t max);

// Reply bytes as the poller's words, each pair high byte first; a single byte is one word, an odd
// count of more is padded with a zero byte (the RK512 driver reads its replies the same way).
std::vector<std::uint16_t> WordsOf(std::span<const std::uint8_t> bytes);

}  // namespace tarveloquin::protocols::fetchwrite
