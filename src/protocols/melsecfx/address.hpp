// FX programming-port addresses: a device letter and a number, "D100", "M50", "X17", "Y10".
// X and Y are numbered in octal, as the controllers label them (X10 is the ninth input); the
// other devices in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::melsecfx {

// The frames carry byte and bit addresses in four hexadecimal digits.
inline constexpr int kMaxAddress = 0xFFFF;

struct DeviceBase {
  int base = 0;        // byte address of the device's area in the memory map
  bool bit = false;    // a bit device
  int size = 0;        // bytes per element of a word device; 0 for a bit device
  bool octal = false;  // numbered in octal (X, Y)
  bool operator==(const DeviceBase&) const = default;
};

// The bytes that hold `count` bits from a bit address, and where the first bit sits in them.
struct BitPlan {
  int firstByte = 0;
  int byteCount = 0;
  int firstBit = 0;
  bool operator==(const BitPlan&) const = default;
};

struct Address {
  std::string area;  // the device letter in upper case, for messages
  int num = 0;
  DeviceBase d;

  bool IsBit() const { return d.bit; }
  int WordByteAddr() const { return d.base + num * d.size; }
  int BitAddr() const { return d.base * 8 + num; }
  BitPlan BitReadPlan(int count) const {
    const int bit = BitAddr();
    return {.firstByte = bit / 8, .byteCount = (count + bit % 8 + 7) / 8, .firstBit = bit % 8};
  }
  bool operator==(const Address&) const = default;
};

const DeviceBase* FindDevice(std::string_view name);

// Trims, ignores letter case; refuses numbers whose address passes 0xFFFF.
base::Result<Address> ParseAddress(std::string_view text);

}  // namespace tarveloquin::protocols::melsecfx
