// Recorder tag addresses: a channel number as the recorder prints it ("CH001", "ch1", "12").
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::yokogawa {

// Trims blanks, ignores letter case and one leading "CH"; the rest is a decimal channel above 0.
base::Result<int> ParseChannel(std::string_view text);

}  // namespace tarveloquin::protocols::yokogawa
