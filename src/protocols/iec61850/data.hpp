// MMS Data values: decoding what an IED answers into plain values, and encoding values for
// writes, either by an IEC 61850 basic type (checked against the type's range, width or size) or
// by a plain type word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "protocols/iec61850/basic_types.hpp"
#include "protocols/iec61850/ber.hpp"

namespace tarveloquin::protocols::iec61850 {

struct BitString {
  std::vector<bool> bits;  // first bit first: the top bit of the first byte after the count
  int padded = 0;          // the unused-bit count read from the wire
  // "1" or "0" per bit, in order.
  std::string String() const;
  friend bool operator==(const BitString&, const BitString&) = default;
};

struct Data;
struct Array {
  std::vector<Data> items;
  friend bool operator==(const Array&, const Array&) = default;
};
struct Structure {
  std::vector<Data> members;
  friend bool operator==(const Structure&, const Structure&) = default;
};

// One value: what decoding gives, and what encoding takes (monostate is no value at all).
struct Data {
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Bytes, base::Time, BitString, Array, Structure>;
  Variant v;

  Data() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> Data(T&& value)
      : v(std::forward<T>(value)) {}                // NOLINT: a value is written as itself
  Data(int value) : v(std::int64_t{value}) {}       // NOLINT
  Data(const char* text) : v(std::string(text)) {}  // NOLINT

  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T& As() const {
    return std::get<T>(v);
  }
  friend bool operator==(const Data&, const Data&) = default;
};

// The value as "%v" prints it.
std::string FormatData(const Data& d);

// Nested arrays and structures deeper than this are refused.
inline constexpr int kMaxDataDepth = 32;

// One Data element (its tag and contents) as a value.
base::Result<Data> DecodeData(unsigned tag, ByteView contents);

// Hexadecimal digits, two a byte, either case; nothing for an odd count or any other character.
std::optional<Bytes> HexOctets(std::string_view text);

// The utc-time element (91, seconds, fraction, quality 0A).
Bytes EncUTCTime(base::Time t);

// The Data element of `value` written as `type` (a basic type or a plain type word).
base::Result<Bytes> EncodeData(std::string_view type, const Data& value);

}  // namespace tarveloquin::protocols::iec61850
