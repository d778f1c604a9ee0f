// A ROC parameter's address: its TLP (point type, logical number, parameter number), written
// "46,0,0" as the manuals write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::roc {

struct TLP {
  std::uint8_t type = 0;
  std::uint8_t logical = 0;
  std::uint8_t parameter = 0;

  bool operator==(const TLP&) const = default;
  // "46,0,0".
  std::string String() const;
};

// "type,logical,parameter", blanks allowed around the text and each number, each 0-255.
// "roc: TLP \"1,2\" must be \"type,logical,parameter\"", "roc: TLP \"1,2,256\" has an invalid
// field \"256\"".
base::Result<TLP> ParseTLP(std::string_view text);

}  // namespace tarveloquin::protocols::roc
