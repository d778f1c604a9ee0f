// Object dictionary values as CANopen carries them (least significant byte first): the bytes of an
// SDO transfer or a transmit PDO turned into a tag value and back, by a type word.
//
// Type words, in any case: the byte strings "hex", "bytes" and "domain" (lower-case hex text); the
// texts "string" and "visible_string" (Decode reads an empty word as text too); the numbers
// "bool" (1 byte), "uint8"/"int8" (1), "uint16"/"int16" (2), "uint32"/"int32" (4),
// "uint64"/"int64" (8), "real32"/"float32" (4) and "real64"/"float64" (8).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::canopen {

// The value of an entry's bytes: a boolean, an unsigned or signed 64-bit integer, a double, or a
// text (texts lose trailing NUL and space characters). Bytes past a number's size are ignored;
// fewer fail with "canopen: the object holds %d bytes, a %s needs %d".
base::Result<tags::AnyValue> Decode(std::string_view type, std::span<const std::uint8_t> bytes);

// The bytes that write `value` as `type`. Nothing is ever cut: a value that is not a number, NaN,
// a number outside the type's range (after rounding halves away from zero for the integer types)
// and hex text that does not scan as whole pairs of digits fail with "canopen: %v does not fit a
// %s". Booleans count as 1 and 0; texts take the value's written form.
base::Result<std::vector<std::uint8_t>> Encode(std::string_view type, const tags::AnyValue& value);

}  // namespace tarveloquin::protocols::canopen
