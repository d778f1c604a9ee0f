// A ROC serial line runs 8 data bits, no parity and 1 stop bit always (the driver reads no
// parity), at 9600 baud unless the device sets another rate.
#pragma once

#include "project/serial_line.hpp"

namespace tarveloquin::protocols::roc {

inline constexpr project::LineRule kLine{
    .baud = {.value = 9600},
    .dataBits = {.value = 8, .fixed = true},
    .parity = {.value = 'N', .words = project::ParityWords::kIgnored},
    .stopBits = {.value = 1, .fixed = true}};

}  // namespace tarveloquin::protocols::roc
