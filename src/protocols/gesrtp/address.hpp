// SRTP memory addresses as written on the controller ("R100", "%AI3", "Q12") and where a tag of a
// data type sits on the wire: the word memories R, AI and AQ are read in words from word Num - 1;
// the discrete memories I and Q in byte mode from octet (Num - 1) / 8, a point tag taking bit
// (Num - 1) mod 8 of that octet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::gesrtp {

inline constexpr std::string_view kProtocol = "ge-srtp";

// A request carries Num - 1 in a 16-bit field.
inline constexpr std::int64_t kMaxNumber = 65536;

struct MemType {
  std::uint8_t code = 0;  // the memory type selector sent in requests
  bool bit = false;       // a discrete memory, read in byte mode
  bool operator==(const MemType&) const = default;
};

struct Address {
  std::string area;      // the area letters, upper case
  std::int64_t num = 0;  // 1-based, as written
  MemType m;
  bool IsBit() const { return m.bit; }
  bool operator==(const Address&) const = default;
};

// Trims, ignores case and one leading "%"; refuses unknown areas, numbers below 1 and above
// kMaxNumber.
base::Result<Address> ParseAddress(std::string_view text);

// One tag's read: the address, the octets its data type spans and whether it is one point of a
// discrete memory (a bool or bit tag on I or Q).
struct Item {
  Address addr;
  int bytes = 2;
  bool point = false;
};

// Whether a tag of the data type is one point: "bool", "boolean" or "bit", in any case and with
// white space around (the tag codec's own names for them).
bool IsPointType(std::string_view dataType);

// The tag's address with its data type and that type's width in octets. A wider tag on I or Q
// must start on an octet boundary (1, 9, 17, ...), since byte mode reads whole octets. Kept free
// of the tag codec so that the description, which programs without drivers link, stays small.
base::Result<Item> ItemOf(std::string_view path, std::string_view dataType, int bytes);

}  // namespace tarveloquin::protocols::gesrtp
