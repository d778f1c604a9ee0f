// How a Sparkplug B value meets a metric's data type, both ways: the value field a type's value
// goes in and what it holds there (the encoder writes it, the re-read of data by the birth's types
// reads it again), and a value of another kind made into the kind a type holds, or refused when
// the type cannot hold it. Commands, received data whose value field is not the one its type
// names, and data read by a birth's type all take these rules, so that a value never reads as
// 0, false or "" because it came in another field.
//
// No shared state: any task may call these at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/sparkplug/topic.hpp"
#include "protocols/sparkplug/value.hpp"

namespace tarveloquin::protocols::sparkplug {

// The value fields of a Metric message (its one-of); a PropertyValue message numbers the same
// fields from 3.
inline constexpr std::uint32_t kIntField = 10;
inline constexpr std::uint32_t kLongField = 11;
inline constexpr std::uint32_t kFloatField = 12;
inline constexpr std::uint32_t kDoubleField = 13;
inline constexpr std::uint32_t kBooleanField = 14;
inline constexpr std::uint32_t kStringField = 15;
inline constexpr std::uint32_t kBytesField = 16;

// The value field a type's value goes in (numbered as in a metric), or 0 for the codes without a
// scalar field (Unknown, DataSet, Template, the property sets and the codes above them).
std::uint32_t FieldOf(DataType type);

// The value fields read from a Metric or PropertyValue message, numbered as in a metric
// (10 int_value ... 16 bytes_value). `lastField` is the number of the last one read, 0 for none.
// The text and bytes views point into the message (or into the value SlotsOf filled them from).
struct ValueSlots {
  std::uint32_t lastField = 0;
  std::uint64_t intValue = 0;  // the whole varint
  std::uint64_t longValue = 0;
  float floatValue = 0;
  double doubleValue = 0;
  bool booleanValue = false;
  std::string_view stringValue;
  ByteView bytesValue;
};

// The value field that `type` calls for and what the encoder puts in it: signed integers as their
// two's-complement bits (Int8 to Int32 in 32 bits), the conversions below for other kinds, a
// time as Unix milliseconds, a text as it is and any other value as its Describe text (kept in
// `text`, which must outlive the slots). For a code without a scalar field, the field the value's
// own kind goes in (an integer fills both int_value and long_value).
ValueSlots SlotsOf(DataType type, const Value& value, std::string& text);

// The decoded value of `type` from the slots. When the last field read is the one the type names
// (or long_value for a UInt32, where many edge nodes put it), the type reads its bits: an Int8 from
// the low 8 bits of int_value, sign and all. When it is another field, the value that field holds
// is made into the type's kind by FitValue (double_value 2.5 reads as Float 2.5, long_value 7 as
// Int32 7, int_value 42 as String "42"; a Boolean takes only the numbers 0 and 1); a value the
// type cannot hold is the error "the value sent,
// 2.5, does not fit Int32". A code without a scalar field reads the last field as it is.
base::Result<Value> ValueOf(DataType type, const ValueSlots& slots);

// What a value decoded under `sent` (the metric's own datatype, or the one the decoder chose from
// the value field when the datatype was left out) reads as under `type`: the value field that
// `sent` fills, holding what the decoder read from it, read as ValueOf reads it. A data message
// may leave its metrics' datatypes out after the birth, and the birth's type then tells how to read
// them: an Int32 -5 arrives as int_value 4294967291 and reads as -5 again. A signed type, UInt8
// or UInt16 is never the decoder's choice: a value decoded under one is fitted by FitValue as it
// is (an Int64 -5 under a UInt64 birth is refused, not read as 18446744073709551611).
base::Result<Value> Reread(DataType sent, const Value& value, DataType type);

// `value` in the kind `type` holds, or none when the type cannot hold it:
// - Boolean: a boolean; a number, true when not 0 (NaN refused); "true", "1", "false", "0".
// - the integer types: a whole number in the type's range (integers, and floats without a
//   fraction); Int types give a signed, UInt types an unsigned integer.
// - Float and Double: any number (a Float refuses a finite number beyond its range).
// - String, Text and UUID: a text as it is; a number or a boolean as its Describe text.
// - DateTime: a time, its RFC 3339 text, or whole Unix milliseconds.
// - Bytes and File: bytes, or their hexadecimal text.
// Data sets, templates and property sets hold nothing.
std::optional<Value> FitValue(DataType type, const Value& value);

// The conversions the encoder applies. Signed: booleans 1 or 0, integers as their 64-bit
// pattern, floats truncated toward zero (0 when not a number or outside the signed 64-bit
// range), anything else 0. ToUint64: unsigned integers unchanged, a float from 2^63 up its whole
// value while it fits (0 beyond), anything else the signed conversion's pattern. ToFloat64:
// floats as they are, anything else the signed conversion.
std::int64_t ToInt64(const Value& v);
std::uint64_t ToUint64(const Value& v);
double ToFloat64(const Value& v);

// Whole Unix milliseconds both ways; a time is written rounded down to its millisecond, and a
// received count becomes a time in the local zone.
std::int64_t UnixMillis(base::Time t);
base::Time TimeFromUnixMillis(std::int64_t ms);

}  // namespace tarveloquin::protocols::sparkplug
