// M-Bus tag addresses name a record inside the meter's telegram: by position ("record=0") or by
// quantity ("energy", "volume", "flowTemperature").
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::mbus {

struct Selector {
  int index = 0;         // a record position from 0, when `quantity` is empty
  std::string quantity;  // as written; matched ignoring letter case
  bool operator==(const Selector&) const = default;
};

base::Result<Selector> ParseSelector(std::string_view text);

}  // namespace tarveloquin::protocols::mbus
