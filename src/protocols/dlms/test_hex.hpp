// Hex fixtures for the tests: "06 00 00 30 39" as bytes.
#pragma once

#include <string_view>

#include "base/text.hpp"
#include "protocols/dlms/data.hpp"

namespace tarveloquin::protocols::dlms {

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    const int d = base::HexDigit(c);
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tarveloquin::protocols::dlms
