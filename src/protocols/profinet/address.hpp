// A PROFINET tag's address: "slot 1 subslot 1 byte 0", with "outputs" for the output data.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::profinet {

struct Ref {
  std::uint16_t slot = 0;
  std::uint16_t subslot = 0;
  int byte = 0;          // the first data byte
  bool outputs = false;  // the output data instead of the input data
  int bytes = 0;         // data bytes the tag takes (from its data type)
};

// The address words; `bytes` from the data type: 1 for "bit", "bool" and "boolean" (any case),
// else twice `words`.
base::Result<Ref> ParseRef(std::string_view address, std::string_view dataType, int words);

}  // namespace tarveloquin::protocols::profinet
