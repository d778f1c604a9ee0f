// DLMS/COSEM data: the typed value that GET, SET and ACTION carry, its A-XDR encoding (tag first),
// the length field that A-XDR shares with the BER-coded association PDUs, and the scaler_unit of
// register objects with the table of unit symbols. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::dlms {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The A-XDR tag of a value.
using DataType = std::uint8_t;
inline constexpr DataType kNull = 0;
inline constexpr DataType kArray = 1;
inline constexpr DataType kStructure = 2;
inline constexpr DataType kBoolean = 3;
inline constexpr DataType kBitString = 4;
inline constexpr DataType kDoubleLong = 5;
inline constexpr DataType kDoubleLongUnsigned = 6;
inline constexpr DataType kOctetString = 9;
inline constexpr DataType kVisibleString = 10;
inline constexpr DataType kUtf8String = 12;
inline constexpr DataType kBcd = 13;
inline constexpr DataType kInteger = 15;
inline constexpr DataType kLong = 16;
inline constexpr DataType kUnsigned = 17;
inline constexpr DataType kLongUnsigned = 18;
inline constexpr DataType kCompactArray = 19;
inline constexpr DataType kLong64 = 20;
inline constexpr DataType kLong64Unsigned = 21;
inline constexpr DataType kEnum = 22;
inline constexpr DataType kFloat32 = 23;
inline constexpr DataType kFloat64 = 24;
inline constexpr DataType kDateTime = 25;
inline constexpr DataType kDate = 26;
inline constexpr DataType kTime = 27;

// "double-long-unsigned", or "type-7" for a tag without a name.
std::string TypeName(DataType type);

// Arrays and structures nested deeper than this are refused by Decode.
inline constexpr int kMaxNesting = 32;

// One value; the fields its type does not use stay zero. A decoded value owns its bytes.
struct Value {
  DataType type = kNull;
  bool boolean = false;
  std::int64_t integer = 0;    // integer, long, double-long, long64
  std::uint64_t uinteger = 0;  // unsigned kinds and enum
  double floating = 0;         // float32 (widened), float64
  Bytes bytes;                 // bit-string, octet-string, bcd, date-time, date, time
  std::string text;            // visible-string, utf8-string
  std::vector<Value> items;    // array and structure elements

  // The value as a number (boolean 1 or 0; a float32 to its 7 significant digits); false for the
  // types that are not numeric.
  bool Number(double& out) const;
  // A display text: "{-3, 30}", "01 00", "1e+06", "true".
  std::string String() const;

  static Value Int(DataType type, std::int64_t v) { return {.type = type, .integer = v}; }
  static Value Uint(DataType type, std::uint64_t v) { return {.type = type, .uinteger = v}; }
};

// A length field: one byte below 128, else 0x81, 0x82 or 0x84 and the count big-endian.
void AppendLength(Bytes& out, std::size_t count);

struct Length {
  std::size_t value = 0;
  std::size_t size = 0;  // bytes of the field
};
base::Result<Length> DecodeLength(ByteView in);

base::Result<Bytes> Encode(const Value& v);
base::Status EncodeTo(Bytes& out, const Value& v);

struct Decoded {
  Value value;
  std::size_t used = 0;
};
// The value that starts at in[0]; bytes after it are left to the caller.
base::Result<Decoded> Decode(ByteView in);

// The scaler_unit attribute of a register.
struct ScalerUnit {
  std::int8_t scaler = 0;
  std::uint8_t unit = 0;
  std::string name;  // the unit's symbol, empty for a code without one

  // x times ten to the scaler: the double nearest x's shortest decimal with its point moved.
  double Apply(double x) const;
};
base::Result<ScalerUnit> ParseScalerUnit(const Value& v);

// The symbol of a unit code ("Wh"), empty for a code without one.
std::string_view UnitSymbol(std::uint8_t code);

}  // namespace tarveloquin::protocols::dlms
