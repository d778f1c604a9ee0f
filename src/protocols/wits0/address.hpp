// A WITS level 0 tag's address: the four-digit code its values carry ("0108"), or record and
// item ("record=1 item=8").
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::wits0 {

// The code of an address, lower-cased: four bytes as they are, or "record=N item=M" (blanks and
// letter case free, N and M 1-99) as "%02d%02d".
base::Result<std::string> Key(std::string_view address);

}  // namespace tarveloquin::protocols::wits0
