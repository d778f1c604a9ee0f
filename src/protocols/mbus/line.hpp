// Wired M-Bus runs 8 data bits, even parity and 1 stop bit always, at 2400 baud unless the meter
// sets another rate.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::mbus {

inline constexpr project::LineRule kLine{.baud = {.value = 2400},
                                         .dataBits = {.value = 8, .fixed = true},
                                         .parity = {.value = 'E', .fixed = true},
                                         .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::mbus
