// A Host Link frame for the tests, built from the published C-mode layout rather than by our
// encoder.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarveloquin::protocols::hostlink {

// "@", the text, the exclusive-or of every byte from the "@" on as two hex digits, "*", CR.
inline std::string UnitFrame(std::string_view text) {
  std::string f = "@";
  f += text;
  unsigned char fcs = 0;
  for (char c : f) fcs ^= static_cast<unsigned char>(c);
  return f + fmt::format("{:02X}*\r", fcs);
}

}  // namespace tarveloquin::protocols::hostlink
