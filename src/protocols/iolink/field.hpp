// One value inside an IO-Link process data image or parameter: a number at a byte, a bit field at
// a bit offset, or a text or byte string, with an optional linear scale and offset. Numbers are
// big-endian; bit 0 of a bit field is the least significant bit of the image's last byte.
//
// Type words, in any case: "bool", "uint8"/"int8", "uint16"/"int16", "uint32"/"int32",
// "uint64"/"int64", "float32", "float64"; texts and byte strings "string", "hex" and "bytes". A
// word that begins with "int" is signed; a bit field may use any word with `bitLength` set ("uint",
// "int").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::iolink {

struct Field {
  std::string type;              // the type word; empty: "uint" for a bit field, else "uint16"
  int byte = 0;                  // the first byte of a byte-addressed value
  std::optional<int> bitOffset;  // present: a bit field starting at this bit
  int bitLength = 0;             // a bit field's width; 0 takes the type's width
  int length = 0;                // a text's or byte string's byte count; 0: to the end
  double scale = 0;              // 0 and 1 both mean no scaling
  double offset = 0;             // added after scaling

  // The value in `data`: a boolean, a double (floats, and any scaled value, rounded to 12
  // significant digits), a signed or unsigned 64-bit integer, or a text ("string" loses trailing
  // NUL and space characters; "hex" and "bytes" are lower-case hex).
  base::Result<tags::AnyValue> Decode(std::span<const std::uint8_t> data) const;

  // `data` with `value` written in, extended with zero bytes where a byte field or text reaches
  // past its end (never for a bit field). Nothing is ever cut: a text that is not a number, NaN,
  // or an integer beyond the field's width after scale and offset fail with
  // "iolink: %v does not fit a %s field".
  base::Result<std::vector<std::uint8_t>> Encode(std::vector<std::uint8_t> data,
                                                 const tags::AnyValue& value) const;
};

// A value as a double: numbers as themselves, true 1, false 0, anything else (texts too) 0.
double ToFloat(const tags::AnyValue& value);

}  // namespace tarveloquin::protocols::iolink
