// A MEMOBUS device opens its serial port with 8 data bits and 1 stop bit always, and even parity
// and 19200 baud unless it sets others.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::memobus {

inline constexpr project::LineRule kLine{.baud = {.value = 19200},
                                         .dataBits = {.value = 8, .fixed = true},
                                         .parity = {.value = 'E'},
                                         .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::memobus
