// The reading both MELSEC address forms share (the MC protocol's and the FX programming port's):
// a device name in letters, then its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarveloquin::protocols::melsec {

// The leading letters of `text`, the device name.
std::string_view DeviceName(std::string_view text);

// The number `digits` spells in `radix` (0-9, then A-F in upper case), signed only when it is 0;
// max + 1 for a number past `max` (the digits stop counting there, so a long run cannot
// overflow); none when it is no number.
std::optional<std::int64_t> DeviceNumber(std::string_view digits, int radix, std::int64_t max);

}  // namespace tarveloquin::protocols::melsec
