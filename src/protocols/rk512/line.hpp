// An RK512 line: 9600 baud, 8 data bits, even parity and 1 stop bit unless the device sets others.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::rk512 {

inline constexpr project::LineRule kLine{.baud = {.value = 9600},
                                         .dataBits = {.value = 8},
                                         .parity = {.value = 'E'},
                                         .stopBits = {.value = 1}};

}  // namespace tarveloquin::protocols::rk512
