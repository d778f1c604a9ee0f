// The register codec: turns 16-bit register words into tag values and back, by data type, byte
// order and bit. It has no state; every function may be called from any task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::tags {

// The data types the codec knows, in their published order. A type is read from its text once
// (ParseDataType, or DataTypeNamed where the caller wants the error); the codec itself works on
// the enum.
enum class DataType : std::uint8_t {
  kBool,
  kBit,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat32,
  kFloat64,
  kAscii,
  kHex,
};

// The canonical names, indexed by DataType.
inline constexpr std::array<std::string_view, 12> kDataTypes = {
    "bool",  "bit",    "int16",   "uint16",  "int32", "uint32",
    "int64", "uint64", "float32", "float64", "ascii", "hex"};

// Where the bytes A (most significant) to D of a 32-bit value stand in the registers.
enum class ByteOrder : std::uint8_t { kABCD, kBADC, kCDAB, kDCBA };

// The published texts, indexed by ByteOrder.
inline constexpr std::array<std::string_view, 4> kByteOrders = {"ABCD", "BADC", "CDAB", "DCBA"};
inline constexpr std::string_view kDefaultByteOrder = "ABCD";

// The most registers an "ascii" or "hex" tag spans.
inline constexpr int kMaxTextRegisters = 125;

// The canonical name; empty for a value outside the enum.
inline std::string_view Name(DataType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kDataTypes.size() ? kDataTypes[i] : std::string_view();
}
inline std::string_view Name(ByteOrder o) {
  auto i = static_cast<std::size_t>(o);
  return i < kByteOrders.size() ? kByteOrders[i] : std::string_view();
}

// Reads a data type as a document writes it: white space trimmed, any case, with the aliases
// "real" and "float" (float32), "double" (float64), "binary" (hex), "string" (ascii) and "boolean"
// (bool). Nothing for a type the codec does not know.
std::optional<DataType> ParseDataType(std::string_view text);

// ParseDataType with an error: every text design validation accepts (aliases and any case
// included, since a tag is stored as its author wrote it) gives the same type here, so a tag that
// validates also decodes; any other text fails with "unsupported data type %q".
base::Result<DataType> DataTypeNamed(std::string_view name);

// Only the exact texts "BADC", "CDAB" and "DCBA" select their order; every other text, the empty
// one included, acts as "ABCD".
ByteOrder ParseByteOrder(std::string_view text);

// Registers a value of the type occupies: 2 for int32/uint32/float32, 4 for int64/uint64/float64,
// `count` held to 1..125 for ascii and hex, 1 for everything else.
int Words(DataType type, std::int64_t count);

// The words a "hex" text gives: one per field, fields parted by white space or commas.
std::size_t HexWordCount(std::string_view text);

// False for bool, bit, hex and ascii; true for every other type.
bool IsNumeric(DataType type);

// Decodes register words: a double for the numeric types but int64 and uint64, which stay
// integers with every digit (an unsigned one below 2^63 as a signed one), a boolean for bool and
// bit, a text for ascii and hex. Extra words beyond what the type needs are ignored (but hex and
// ascii show all).
base::Result<AnyValue> Decode(std::span<const std::uint16_t> words, DataType type, ByteOrder order,
                              int bit);

// Encodes a value of any kind into the words to write. `count` is the tag's register count (for
// ascii and hex); `current` holds the register's current words, needed by a bit write. A signed
// or unsigned integer, or a text holding only one, is written to int64 and uint64 registers
// exactly; every other number goes through its double.
base::Result<std::vector<std::uint16_t>> Encode(const AnyValue& value, DataType type,
                                                ByteOrder order, int bit, int count,
                                                std::span<const std::uint16_t> current);

// Rounds to the nearest integer, halfway cases away from zero (2.5 gives 3, -2.5 gives -3).
double RoundHalfAway(double v);

// A float32 reading as the codec reports it: rounded to 7 significant digits, so that the float
// nearest 0.1 reads as 0.1. Zero, infinities and NaN are returned unchanged.
double RoundFloat32(double v);

}  // namespace tarveloquin::tags
