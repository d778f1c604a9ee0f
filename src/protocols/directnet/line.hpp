// A DirectNET line runs 8 data bits and 1 stop bit always, and odd parity and 9600 baud unless the
// device sets others. Its parity is read as the words "none", "even" or "odd" in any case;
// anything else (a letter too) runs odd.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::directnet {

inline constexpr project::LineRule kLine{
    .baud = {.value = 9600},
    .dataBits = {.value = 8, .fixed = true},
    .parity = {.value = 'O', .words = project::ParityWords::kWordsAnyCase},
    .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::directnet
