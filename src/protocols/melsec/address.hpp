// MC protocol device addresses: a device name and a number, "D100", "W1A", "X1F", "M50".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::melsec {

// The frame carries the head device number in three bytes.
inline constexpr std::int64_t kMaxNumber = 0xFFFFFF;

struct Device {
  std::uint8_t code = 0;  // the MC device code sent in the frame
  bool bit = false;       // a bit device (M, X, Y, B, L)
  bool hex = false;       // numbered in hexadecimal (W, X, Y, B)
  bool operator==(const Device&) const = default;
};

struct Address {
  std::string area;  // the device name in upper case, for messages
  std::int64_t num = 0;
  Device dev;
  bool IsBit() const { return dev.bit; }
  bool operator==(const Address&) const = default;
};

// The table entry of a device name; none for an unknown name.
const Device* FindDevice(std::string_view name);

// Trims, ignores letter case; answers with the address quoted and the device names.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace tarveloquin::protocols::melsec
