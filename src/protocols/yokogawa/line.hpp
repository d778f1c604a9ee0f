// A recorder's serial port runs 8 data bits, no parity and 1 stop bit always, at 9600 baud unless
// the device sets another rate.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::yokogawa {

inline constexpr project::LineRule kLine{.baud = {.value = 9600},
                                         .dataBits = {.value = 8, .fixed = true},
                                         .parity = {.value = 'N', .fixed = true},
                                         .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::yokogawa
