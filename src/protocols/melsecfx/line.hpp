// An FX programming port opens with 1 stop bit always, and 7 data bits, even parity and 9600 baud
// unless the device sets others.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::melsecfx {

inline constexpr project::LineRule kLine{.baud = {.value = 9600},
                                         .dataBits = {.value = 7},
                                         .parity = {.value = 'E'},
                                         .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::melsecfx
