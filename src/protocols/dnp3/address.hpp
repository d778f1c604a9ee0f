// DNP3 tag addresses: one point, as a class and index ("AI3", "bi0"), a group, variation and index
// ("g30v5 idx0", "g30v5,3", "G1V2 index 7") or the colon form ("30:1:3"). Variation 0 asks the
// outstation for its default variation.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::dnp3 {

struct Ref {
  int group = 0;
  int variation = 0;
  int index = 0;
  bool operator==(const Ref&) const = default;
};

// The point an address names. Group and variation must fit one octet and the index two, as a
// request carries them.
base::Result<Ref> ParseRef(std::string_view text);

}  // namespace tarveloquin::protocols::dnp3
