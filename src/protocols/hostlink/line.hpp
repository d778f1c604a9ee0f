// A Host Link device opens its serial port with 7 data bits and 2 stop bits always, and even parity
// and 9600 baud unless it sets others.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::hostlink {

inline constexpr project::LineRule kLine{.baud = {.value = 9600},
                                         .dataBits = {.value = 7, .fixed = true},
                                         .parity = {.value = 'E'},
                                         .stopBits = {.value = 2, .fixed = true}};

}  // namespace tarveloquin::protocols::hostlink
