// Tag addresses of an IO-Link device: a field of the input or output process data
// ("bitOffset 2 bitLength 14", "byte 0 scale 0.1 offset -40", "setData byte 2") or a parameter
// ("index 64 subindex 0"). Words are matched in any case; a later repetition overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/iolink/field.hpp"
#include "protocols/typeword/typeword.hpp"

namespace tarveloquin::protocols::iolink {

inline constexpr std::string_view kProtocol = "iolink";

struct Ref {
  Field field;
  std::optional<int> index;  // present: a parameter (0-65535)
  int subindex = 0;          // 0-255
  bool setData = false;      // the output process data rather than the input
};

// `type` is the field's type word (LibType of the tag's data type).
base::Result<Ref> ParseRef(std::string_view address, std::string_view type);

// The field type word of a tag data type: the one table of the byte-value drivers.
using typeword::LibType;

}  // namespace tarveloquin::protocols::iolink
