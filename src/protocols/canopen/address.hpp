// The "canopen" tag address: an object dictionary entry read and written by SDO ("0x6401/1",
// "0x1000"), or a byte of a transmit PDO as the node last sent it ("tpdo1 byte 0"). The driver
// reads it; the description checks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/typeword/typeword.hpp"

namespace tarveloquin::protocols::canopen {

inline constexpr std::string_view kProtocol = "canopen";

struct Ref {
  std::uint16_t index = 0;  // the object index; 0 for a PDO address
  std::uint8_t sub = 0;     // the subindex; 0 for a PDO address
  int pdo = 0;              // the transmit PDO 1-4; 0 for an SDO address
  int byte = 0;             // the first byte of the value within the PDO, 0-7
  std::string type;         // the codec's type word (codec.hpp)

  bool IsPdo() const { return pdo != 0; }
  bool operator==(const Ref&) const = default;
};

// Reads an address in any case, trimmed: "tpdoN" or "pdoN" (byte 0), "tpdoN byte B" (N 1-4,
// B 0-7), or one word "index/subindex" (":" also separates), each number in decimal or with a
// 0x, 0o or 0b prefix (a leading zero reads octal, as the EDS never writes it); no subindex is 0.
// `type` is the codec's type word the value is read and written with.
base::Result<Ref> ParseRef(std::string_view address, std::string_view type);

// The codec type word of a tag data type: the one table of the byte-value drivers.
using typeword::LibType;

}  // namespace tarveloquin::protocols::canopen
