// A Host Link device opens its serial port with 7 data bits and 2 stop bits always, and even parity
// and 9600 baud unless it sets others. Its parity is read as the words "none", "even" or "odd"
// exactly as written; anything else (a letter too) runs even.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::hostlink {

inline constexpr project::LineRule kLine{
    .baud = {.value = 9600},
    .dataBits = {.value = 7, .fixed = true},
    .parity = {.value = 'E', .words = project::ParityWords::kWords},
    .stopBits = {.value = 2, .fixed = true}};

}  // namespace tarveloquin::protocols::hostlink
