// Topic filters of the "mqtt-in" source: the one check that both the source, before it
// subscribes, and design validation run on a device's filter.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::mqttsub {

// Success when the filter, trimmed of white space, can be subscribed to: not empty, without
// blanks, tabs, line breaks or NUL, "#" only as the last level and "+" and "#" only as whole
// levels. Empty levels are allowed. The error names the trimmed filter.
base::Status CheckFilter(std::string_view filter);

}  // namespace tarveloquin::protocols::mqttsub
