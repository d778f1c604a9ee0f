// The Sparkplug B payload codec: the protocol buffers encoding of the messages Payload, Metric,
// PropertySet and PropertyValue of the published schema, for the subset a host application needs
// (scalar metric values and flat property sets). Data sets, templates, metadata, extensions and
// nested property sets are skipped on input and never written.
//
// No shared state: encoding and decoding may run on any number of tasks at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/sparkplug/payload.hpp"

namespace tarveloquin::protocols::sparkplug {

// The encoded payload: timestamp, metrics, seq, uuid and body, each only when present.
Bytes Encode(const Payload& payload);

// A new payload, or the first error met (key, varint, length, skip or metric), unchanged, and no
// payload. Error texts start with "sparkplug: ". Broken property sets never fail a payload.
base::Result<Payload> Decode(ByteView data);
// The same, decoding at most `maxMetrics` metrics: those beyond are checked as fields and counted
// in `skippedMetrics`, so that a payload of many small metrics costs no more than that many.
base::Result<Payload> Decode(ByteView data, std::size_t maxMetrics);

// --- The pieces, for the host's commands and for tests. ---

// The bytes of one Metric message, without its key and length.
Bytes EncodeMetric(const Metric& metric);

// Field numbers of a metric's value (its one-of), counted from the base 10; a property value
// counts the same fields from 3.
inline constexpr std::uint32_t kMetricValueBase = 10;
inline constexpr std::uint32_t kPropertyValueBase = 3;

// Appends the value field that `type` calls for, counted from `baseField`; nothing for the types
// without a scalar field (Unknown, DataSet, Template, the property sets and codes above 21), and
// nothing for Bytes and File in a property value (the schema gives that field number to a nested
// property set).
void EncodeValue(Bytes& out, DataType type, const Value& value, std::uint32_t baseField);

// Fills `metric` from one Metric message. A broken property set leaves the metric without
// properties; every other error stops decoding and is returned.
base::Status DecodeMetric(ByteView data, Metric& metric);

// The value fields read from a Metric or PropertyValue message, numbered as in a metric
// (10 int_value ... 16 bytes_value). `lastField` is the number of the last one read, 0 for none.
// The text and bytes views point into the message.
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

// The decoded value: taken from the slot that the type names, whichever field carried the number
// (an unfilled slot reads as 0, false or empty); for a code without a scalar slot, from the last
// value field read. A UInt32 that arrived in long_value, as many edge nodes send it, is read from
// there.
Value ValueOf(DataType type, const ValueSlots& slots);

// What a value decoded under `sent` (the metric's own datatype, or the one the decoder chose from
// the value field when the datatype was left out) reads as under `type`: the value field that
// `sent` fills, holding what the decoder read from it, read the way `type` reads it (as ValueOf).
// A data message may leave its metrics' datatypes out after the birth, and the birth's type then
// tells how to read them: an Int32 -5 arrives as int_value 4294967291 and reads as -5 again.
Value Reread(DataType sent, const Value& value, DataType type);

// A flat PropertySet message both ways: all keys first, then all values, in list order.
Bytes EncodePropertySet(const std::vector<Property>& properties);
// One property per key, in key order, with the value at the same position when there is one;
// values beyond the keys are dropped. A key, length or skip error fails the whole set.
base::Result<std::vector<Property>> DecodePropertySet(ByteView data);
// One PropertyValue message, read leniently: it never fails. Broken varints read as 0, short
// floats as 0, broken strings as empty; a broken key ends reading without a value. The key of the
// result is empty.
Property DecodePropertyValue(ByteView data);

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
