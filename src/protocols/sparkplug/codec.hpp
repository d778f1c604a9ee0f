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
#include "protocols/sparkplug/convert.hpp"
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

// Appends the value field that `type` calls for (SlotsOf), counted from `baseField`; nothing for
// the types without a scalar field (Unknown, DataSet, Template, the property sets and codes above
// 21), and nothing for Bytes and File in a property value (the schema gives that field number to a
// nested property set).
void EncodeValue(Bytes& out, DataType type, const Value& value, std::uint32_t baseField);

// Fills `metric` from one Metric message. A broken property set leaves the metric without
// properties; every other error stops decoding and is returned. A value field that the metric's
// datatype cannot hold (ValueOf) leaves the value none, with the reason in `valueError`.
base::Status DecodeMetric(ByteView data, Metric& metric);

// A flat PropertySet message both ways: all keys first, then all values, in list order.
Bytes EncodePropertySet(const std::vector<Property>& properties);
// One property per key, in key order, with the value at the same position when there is one;
// values beyond the keys are dropped. A key, length or skip error fails the whole set.
base::Result<std::vector<Property>> DecodePropertySet(ByteView data);
// One PropertyValue message, read leniently: it never fails. Broken varints read as 0, short
// floats as 0, broken strings as empty; a broken key ends reading without a value. The key of the
// result is empty.
Property DecodePropertyValue(ByteView data);

}  // namespace tarveloquin::protocols::sparkplug
