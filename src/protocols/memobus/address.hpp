// MEMOBUS register addresses: a register type and a word number, with a bit for the bit types.
// M registers ("MW00100") are numbered in decimal, I registers ("IW00FF") in hexadecimal; a bit
// address ends in one hex digit for the bit ("MB00100F", "IB00FF3").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::memobus {

enum class RegisterType : std::uint8_t {
  kMB,  // a bit of an M (holding) register
  kMW,  // an M register word
  kML,  // a long word in two M registers
  kMF,  // a float in two M registers
  kIB,  // a bit of an I (input) register
  kIW,  // an I register word
  kIF,  // a float in two I registers
};

std::string_view NameOf(RegisterType t);
bool IsBitType(RegisterType t);
bool IsInputType(RegisterType t);

inline constexpr int kMaxMWord = 32767;
inline constexpr int kMaxIWord = 0xFFF;
// The highest M word whose bits the bit functions reach: word × 16 + bit fits 16 bits.
inline constexpr int kMaxBitWord = 4095;

struct Address {
  RegisterType type = RegisterType::kMW;
  int word = 0;
  int bit = 0;  // 0-15, of MB and IB only

  bool IsBit() const { return IsBitType(type); }
  bool IsInput() const { return IsInputType(type); }
  // 2 for ML, MF and IF, else 1.
  int Words() const;
  // An MB bit above word 4095, reached through its MW word.
  bool NeedsReadModifyWrite() const { return type == RegisterType::kMB && word > kMaxBitWord; }
  // "MB00100F", "IB00FF3", "MW00100", "IW00FF".
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// Trims, ignores letter case; answers with the address quoted.
base::Result<Address> ParseAddress(std::string_view text);
// The ranges of the word and bit fields.
base::Status Validate(const Address& a);

}  // namespace tarveloquin::protocols::memobus
