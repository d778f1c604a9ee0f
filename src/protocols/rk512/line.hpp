// An RK512 line: 9600 baud, 8 data bits, even parity and 1 stop bit unless the device sets others
// (5-8 data bits, 1 or 2 stop bits). Its parity is read as the words "none", "even" or "odd" in
// any case; anything else (a letter too) runs even.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::rk512 {

inline constexpr project::LineRule kLine{
    .baud = {.value = 9600},
    .dataBits = {.value = 8, .least = 5, .most = 8},
    .parity = {.value = 'E', .words = project::ParityWords::kWordsAnyCase},
    .stopBits = {.value = 1, .least = 1, .most = 2}};

}  // namespace tarveloquin::protocols::rk512
