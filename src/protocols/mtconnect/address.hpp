// A "mtconnect" tag's address, read by the source and checked by the description.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::mtconnect {

inline constexpr std::string_view kProtocol = "mtconnect";

// A tag's address: the dataItemId, trimmed. Empty, or holding a blank, a tab, <, >, ", ' or &, is
// refused.
base::Result<std::string> ParseDataItem(std::string_view address);

}  // namespace tarveloquin::protocols::mtconnect
