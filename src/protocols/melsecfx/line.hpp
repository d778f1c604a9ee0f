// An FX programming port opens with 1 stop bit always, and 7 data bits, even parity and 9600 baud
// unless the device sets others (7 or 8 data bits). Its parity is read as the words "none",
// "even" or "odd" exactly as written; anything else (a letter too) runs even.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::melsecfx {

inline constexpr project::LineRule kLine{
    .baud = {.value = 9600},
    .dataBits = {.value = 7, .least = 7, .most = 8},
    .parity = {.value = 'E', .words = project::ParityWords::kWords},
    .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::melsecfx
