// The register codec: turns 16-bit register words into tag values and back, by data type, byte
// order and bit. It has no state; every function may be called from any task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::tags {

// The data types the codec knows, in their published order.
inline constexpr std::array<std::string_view, 12> kDataTypes = {
    "bool",  "bit",    "int16",   "uint16",  "int32", "uint32",
    "int64", "uint64", "float32", "float64", "ascii", "hex"};

// The byte orders, in their published order. Each names where the bytes A (most significant) to
// D of a 32-bit value stand in the registers. Only the exact texts "BADC", "CDAB" and "DCBA"
// select their order; every other text, the empty one included, acts as "ABCD".
inline constexpr std::array<std::string_view, 4> kByteOrders = {"ABCD", "BADC", "CDAB", "DCBA"};
inline constexpr std::string_view kDefaultByteOrder = "ABCD";

// The most registers an "ascii" or "hex" tag spans.
inline constexpr int kMaxTextRegisters = 125;

// Reads a data type as a document writes it: white space trimmed, any case, with the aliases
// "real" and "float" (float32), "double" (float64), "binary" (hex), "string" (ascii) and "boolean"
// (bool). Gives the canonical name, or nothing for a type the codec does not know. Decode and
// Encode take only canonical names.
std::optional<std::string_view> ParseDataType(std::string_view text);

// Registers a value of the type occupies: 2 for int32/uint32/float32, 4 for int64/uint64/float64,
// `count` held to 1..125 for ascii and hex, 1 for everything else.
int Words(std::string_view dataType, int count);

// False for bool, bit, hex and ascii; true for every other name.
bool IsNumeric(std::string_view dataType);

// Decodes register words: a double for the numeric types, a boolean for bool and bit, a text for
// ascii and hex. Extra words beyond what the type needs are ignored (but hex and ascii show all).
base::Result<base::Json> Decode(std::span<const std::uint16_t> words, std::string_view dataType,
                                std::string_view byteOrder, int bit);

// Encodes a value of any kind into the words to write. `count` is the tag's register count (for
// ascii and hex); `current` holds the register's current words, needed by a bit write.
base::Result<std::vector<std::uint16_t>> Encode(const base::Json& value, std::string_view dataType,
                                                std::string_view byteOrder, int bit, int count,
                                                std::span<const std::uint16_t> current);

// Rounds to the nearest integer, halfway cases away from zero (2.5 gives 3, -2.5 gives -3).
double RoundHalfAway(double v);

// A float32 reading as the codec reports it: rounded to 7 significant digits, so that the float
// nearest 0.1 reads as 0.1. Zero, infinities and NaN are returned unchanged.
double RoundFloat32(double v);

}  // namespace tarveloquin::tags
