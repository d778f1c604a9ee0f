// The value codec of CoE objects and register ranges: little-endian bytes by a type word ("int16",
// "float32", "string", "hex", ...) into a typed value and back. Writes never cut: a value the
// type cannot hold is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/ethercat/frames.hpp"

namespace tarveloquin::protocols::ethercat {

// A decoded value: text, boolean, signed or unsigned 64-bit integer, or a 64-bit float.
using Value = std::variant<std::string, bool, std::int64_t, std::uint64_t, double>;

// The size in bytes of a fixed-size type word (case ignored), or nothing.
std::optional<std::size_t> TypeSize(std::string_view type);

// The data by the type word: text (trailing zero bytes and blanks dropped) for "string",
// "visible_string" and the empty word; lower-case hexadecimal for "hex", "bytes" and
// "octet_string"; the first bytes little-endian for the fixed-size words.
base::Result<Value> DecodeValue(std::string_view type, std::span<const std::uint8_t> data);

// The bytes of `value` by the type word. A value that is not a number (a boolean counts as 1 or
// 0), NaN, an infinity, a number outside the type's range once rounded (halves away from zero),
// and text that is not pairs of hexadecimal digits for the byte-string words fail with
// "ethercat: %v does not fit a %s".
base::Result<Bytes> EncodeValue(std::string_view type, const base::Json& value);

}  // namespace tarveloquin::protocols::ethercat
