// A programming-port frame for the tests, laid out as the port's manual gives it rather than by
// the client's encoder.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::protocols::melsecfx {

// STX, the ASCII payload, ETX, then the sum of the payload and the ETX modulo 256 as two
// upper-case hex digits.
inline std::string FxPortFrame(std::string_view payload) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned sum = 0x03;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  std::string out = "\x02" + std::string(payload) + "\x03";
  out += kDigits[(sum >> 4) & 0xF];
  out += kDigits[sum & 0xF];
  return out;
}

}  // namespace tarveloquin::protocols::melsecfx
