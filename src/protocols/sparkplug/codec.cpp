#include "protocols/sparkplug/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/text.hpp"
#include "protocols/sparkplug/convert.hpp"
#include "protocols/sparkplug/payload.hpp"
#include "protocols/sparkplug/value.hpp"
#include "protocols/sparkplug/wire.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

// Field numbers of the messages, as the schema gives them.
namespace payload_field {
constexpr std::uint64_t kTimestamp = 1;
constexpr std::uint64_t kMetrics = 2;
constexpr std::uint64_t kSeq = 3;
constexpr std::uint64_t kUuid = 4;
constexpr std::uint64_t kBody = 5;
}  // namespace payload_field

namespace metric_field {
constexpr std::uint64_t kName = 1;
constexpr std::uint64_t kAlias = 2;
constexpr std::uint64_t kTimestamp = 3;
constexpr std::uint64_t kDatatype = 4;
constexpr std::uint64_t kIsHistorical = 5;
constexpr std::uint64_t kIsTransient = 6;
constexpr std::uint64_t kIsNull = 7;
constexpr std::uint64_t kProperties = 9;
constexpr std::uint64_t kIntValue = kIntField;
constexpr std::uint64_t kLongValue = kLongField;
constexpr std::uint64_t kFloatValue = kFloatField;
constexpr std::uint64_t kDoubleValue = kDoubleField;
constexpr std::uint64_t kBooleanValue = kBooleanField;
constexpr std::uint64_t kStringValue = kStringField;
constexpr std::uint64_t kBytesValue = kBytesField;
}  // namespace metric_field

namespace property_field {
constexpr std::uint64_t kKeys = 1;
constexpr std::uint64_t kValues = 2;
constexpr std::uint64_t kType = 1;
constexpr std::uint64_t kIsNull = 2;
}  // namespace property_field

// Offsets of the value fields from the base of their message.
constexpr std::uint32_t kIntOffset = kIntField - kMetricValueBase;
constexpr std::uint32_t kLongOffset = kLongField - kMetricValueBase;
constexpr std::uint32_t kFloatOffset = kFloatField - kMetricValueBase;
constexpr std::uint32_t kDoubleOffset = kDoubleField - kMetricValueBase;
constexpr std::uint32_t kBooleanOffset = kBooleanField - kMetricValueBase;
constexpr std::uint32_t kStringOffset = kStringField - kMetricValueBase;

std::string DescribeBytes(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}", b[i]);
  }
  out += ']';
  return out;
}

std::string CopyText(ByteView b) { return std::string(b.begin(), b.end()); }

// One varint field of a Metric message into the metric or the value slots.
void ApplyMetricVarint(std::uint64_t field, std::uint64_t v, Metric& m, ValueSlots& s,
                       bool& sawType) {
  switch (field) {
    case metric_field::kAlias:
      m.alias = v;
      m.hasAlias = true;
      break;
    case metric_field::kTimestamp:
      m.timestamp = TimeFromUnixMillis(static_cast<std::int64_t>(v));
      m.hasTimestamp = true;
      break;
    case metric_field::kDatatype:
      m.type = static_cast<DataType>(static_cast<std::uint32_t>(v));
      // Datatype 0 names no type: the metric is read as one without a datatype.
      sawType = m.type != DataType::kUnknown;
      break;
    case metric_field::kIsHistorical:
      m.isHistorical = v != 0;
      break;
    case metric_field::kIsTransient:
      m.isTransient = v != 0;
      break;
    case metric_field::kIsNull:
      m.isNull = v != 0;
      break;
    case metric_field::kIntValue:
      s.intValue = v;
      s.lastField = metric_field::kIntValue;
      break;
    case metric_field::kLongValue:
      s.longValue = v;
      s.lastField = metric_field::kLongValue;
      break;
    default:  // boolean_value
      s.booleanValue = v != 0;
      s.lastField = metric_field::kBooleanValue;
      break;
  }
}

}  // namespace

std::string Describe(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kNone:
      return "none";
    case Value::Kind::kBool:
      return *v.Bool() ? "true" : "false";
    case Value::Kind::kInt:
      return fmt::format("{}", *v.Int());
    case Value::Kind::kUint:
      return fmt::format("{}", *v.Uint());
    case Value::Kind::kFloat:
      return base::FormatV(*v.Float());
    case Value::Kind::kDouble:
      return base::FormatV(*v.Double());
    case Value::Kind::kText:
      return *v.Text();
    case Value::Kind::kBytes:
      return DescribeBytes(*v.Blob());
    case Value::Kind::kTime:
      return base::FormatRfc3339Nano(*v.Time());
  }
  return "";
}

void EncodeValue(Bytes& out, DataType type, const Value& value, std::uint32_t baseField) {
  const std::uint32_t field = FieldOf(type);
  if (field == 0) return;
  // A property value's field 9 is a nested property set, not bytes: nothing is written there.
  if (field == kBytesField && baseField != kMetricValueBase) return;
  std::string text;
  const ValueSlots s = SlotsOf(type, value, text);
  const std::uint32_t number = baseField + (field - kMetricValueBase);
  switch (field) {
    case kIntField:
      PutKey(out, number, WireType::kVarint);
      PutVarint(out, s.intValue);
      return;
    case kLongField:
      PutKey(out, number, WireType::kVarint);
      PutVarint(out, s.longValue);
      return;
    case kFloatField:
      PutKey(out, number, WireType::kFixed32);
      PutFixed32(out, std::bit_cast<std::uint32_t>(s.floatValue));
      return;
    case kDoubleField:
      PutKey(out, number, WireType::kFixed64);
      PutFixed64(out, std::bit_cast<std::uint64_t>(s.doubleValue));
      return;
    case kBooleanField:
      PutKey(out, number, WireType::kVarint);
      PutVarint(out, s.booleanValue ? 1 : 0);
      return;
    case kStringField:
      PutLengthDelimited(out, number, s.stringValue);
      return;
    default:
      PutLengthDelimited(out, number, s.bytesValue);
      return;
  }
}

Bytes EncodePropertySet(const std::vector<Property>& properties) {
  Bytes out;
  for (const Property& p : properties) PutLengthDelimited(out, property_field::kKeys, p.key);
  Bytes value;
  for (const Property& p : properties) {
    value.clear();
    PutKey(value, property_field::kType, WireType::kVarint);
    PutVarint(value, static_cast<std::uint32_t>(p.type));
    if (p.value.IsNone()) {
      PutKey(value, property_field::kIsNull, WireType::kVarint);
      PutVarint(value, 1);
    } else {
      EncodeValue(value, p.type, p.value, kPropertyValueBase);
    }
    PutLengthDelimited(out, property_field::kValues, ByteView(value));
  }
  return out;
}

namespace {

// Appends one Metric message (without its key and length) to `out`.
void AppendMetric(Bytes& out, const Metric& m) {
  if (!m.name.empty()) PutLengthDelimited(out, metric_field::kName, m.name);
  if (m.hasAlias) {
    PutKey(out, metric_field::kAlias, WireType::kVarint);
    PutVarint(out, m.alias);
  }
  if (m.hasTimestamp) {
    PutKey(out, metric_field::kTimestamp, WireType::kVarint);
    PutVarint(out, static_cast<std::uint64_t>(UnixMillis(m.timestamp)));
  }
  PutKey(out, metric_field::kDatatype, WireType::kVarint);
  PutVarint(out, static_cast<std::uint32_t>(m.type));
  if (m.isHistorical) {
    PutKey(out, metric_field::kIsHistorical, WireType::kVarint);
    PutVarint(out, 1);
  }
  if (m.isTransient) {
    PutKey(out, metric_field::kIsTransient, WireType::kVarint);
    PutVarint(out, 1);
  }
  const bool isNull = m.isNull || m.value.IsNone();
  if (isNull) {
    PutKey(out, metric_field::kIsNull, WireType::kVarint);
    PutVarint(out, 1);
  }
  if (!m.properties.empty()) {
    PutLengthDelimited(out, metric_field::kProperties, ByteView(EncodePropertySet(m.properties)));
  }
  if (!isNull) EncodeValue(out, m.type, m.value, kMetricValueBase);
}

}  // namespace

Bytes EncodeMetric(const Metric& m) {
  Bytes out;
  AppendMetric(out, m);
  return out;
}

Bytes Encode(const Payload& p) {
  Bytes out;
  if (p.hasTimestamp) {
    PutKey(out, payload_field::kTimestamp, WireType::kVarint);
    PutVarint(out, static_cast<std::uint64_t>(UnixMillis(p.timestamp)));
  }
  // Each metric goes to a scratch buffer first, for its length; the one buffer serves them all.
  Bytes metric;
  for (const Metric& m : p.metrics) {
    metric.clear();
    AppendMetric(metric, m);
    PutLengthDelimited(out, payload_field::kMetrics, ByteView(metric));
  }
  if (p.hasSeq) {
    PutKey(out, payload_field::kSeq, WireType::kVarint);
    PutVarint(out, p.seq);
  }
  if (!p.uuid.empty()) PutLengthDelimited(out, payload_field::kUuid, p.uuid);
  if (!p.body.empty()) PutLengthDelimited(out, payload_field::kBody, ByteView(p.body));
  return out;
}

Property DecodePropertyValue(ByteView data) {
  Property p;
  ValueSlots s;
  bool isNull = false;
  Decoder d(data);
  // A property value never fails: what cannot be read reads as zero or empty.
  auto varintOrZero = [&d] { return d.Varint().value_or(0); };
  while (!d.AtEnd()) {
    auto key = d.Key();
    if (!key) return Property{.type = p.type};
    switch (key->field) {
      case property_field::kType:
        p.type = static_cast<DataType>(static_cast<std::uint32_t>(varintOrZero()));
        break;
      case property_field::kIsNull:
        isNull = varintOrZero() != 0;
        break;
      case kPropertyValueBase + kIntOffset:
        s.intValue = varintOrZero();
        s.lastField = metric_field::kIntValue;
        break;
      case kPropertyValueBase + kLongOffset:
        s.longValue = varintOrZero();
        s.lastField = metric_field::kLongValue;
        break;
      case kPropertyValueBase + kFloatOffset:
        s.floatValue = d.Left() >= 4 ? std::bit_cast<float>(*d.Fixed32()) : 0.0F;
        s.lastField = metric_field::kFloatValue;
        break;
      case kPropertyValueBase + kDoubleOffset:
        s.doubleValue = d.Left() >= 8 ? std::bit_cast<double>(*d.Fixed64()) : 0.0;
        s.lastField = metric_field::kDoubleValue;
        break;
      case kPropertyValueBase + kBooleanOffset:
        s.booleanValue = varintOrZero() != 0;
        s.lastField = metric_field::kBooleanValue;
        break;
      case kPropertyValueBase + kStringOffset: {
        auto b = d.Bytes();
        s.stringValue = b ? std::string_view(reinterpret_cast<const char*>(b->data()), b->size())
                          : std::string_view();
        s.lastField = metric_field::kStringValue;
        break;
      }
      default:
        if (!d.Skip(key->wireType)) return Property{.type = p.type};
        break;
    }
  }
  // A value its type cannot hold reads as none, like any other broken property value.
  if (!isNull && s.lastField != 0) p.value = ValueOf(p.type, s).value_or(Value());
  return p;
}

base::Result<std::vector<Property>> DecodePropertySet(ByteView data) {
  std::vector<std::string> keys;
  std::vector<Property> values;
  Decoder d(data);
  while (!d.AtEnd()) {
    auto key = d.Key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->field == property_field::kKeys || key->field == property_field::kValues) {
      auto b = d.Bytes();
      if (!b) return std::unexpected(std::move(b.error()));
      if (key->field == property_field::kKeys) {
        keys.push_back(CopyText(*b));
      } else {
        values.push_back(DecodePropertyValue(*b));
      }
    } else if (auto st = d.Skip(key->wireType); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
  std::vector<Property> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Property p = i < values.size() ? std::move(values[i]) : Property{};
    p.key = std::move(keys[i]);
    out.push_back(std::move(p));
  }
  return out;
}

base::Status DecodeMetric(ByteView data, Metric& m) {
  ValueSlots s;
  bool sawType = false;
  Decoder d(data);
  while (!d.AtEnd()) {
    auto key = d.Key();
    if (!key) return std::unexpected(std::move(key.error()));
    switch (key->field) {
      case metric_field::kName: {
        auto b = d.Bytes();
        if (!b) return std::unexpected(std::move(b.error()));
        m.name = CopyText(*b);
        break;
      }
      case metric_field::kAlias:
      case metric_field::kTimestamp:
      case metric_field::kDatatype:
      case metric_field::kIsHistorical:
      case metric_field::kIsTransient:
      case metric_field::kIsNull:
      case metric_field::kIntValue:
      case metric_field::kLongValue:
      case metric_field::kBooleanValue: {
        auto v = d.Varint();
        if (!v) return std::unexpected(std::move(v.error()));
        ApplyMetricVarint(key->field, *v, m, s, sawType);
        break;
      }
      case metric_field::kProperties: {
        auto b = d.Bytes();
        if (!b) return std::unexpected(std::move(b.error()));
        auto props = DecodePropertySet(*b);
        // A broken property set costs the metric its properties, not its value.
        if (props) {
          m.properties = std::move(*props);
        } else {
          m.properties.clear();
        }
        break;
      }
      case metric_field::kFloatValue: {
        auto v = d.Fixed32();
        if (!v) return std::unexpected(std::move(v.error()));
        s.floatValue = std::bit_cast<float>(*v);
        s.lastField = metric_field::kFloatValue;
        break;
      }
      case metric_field::kDoubleValue: {
        auto v = d.Fixed64();
        if (!v) return std::unexpected(std::move(v.error()));
        s.doubleValue = std::bit_cast<double>(*v);
        s.lastField = metric_field::kDoubleValue;
        break;
      }
      case metric_field::kStringValue:
      case metric_field::kBytesValue: {
        auto b = d.Bytes();
        if (!b) return std::unexpected(std::move(b.error()));
        if (key->field == metric_field::kStringValue) {
          s.stringValue = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
        } else {
          s.bytesValue = *b;
        }
        s.lastField = static_cast<std::uint32_t>(key->field);
        break;
      }
      default:
        // Metadata, data sets, templates, extensions and unknown fields.
        if (auto st = d.Skip(key->wireType); !st) return std::unexpected(std::move(st.error()));
        break;
    }
  }
  if (m.isNull || s.lastField == 0) {
    m.isNull = true;
    m.value = Value();
    return {};
  }
  if (!sawType) {
    switch (s.lastField) {
      case metric_field::kIntValue:
        m.type = DataType::kUInt32;
        break;
      case metric_field::kLongValue:
        m.type = DataType::kUInt64;
        break;
      case metric_field::kFloatValue:
        m.type = DataType::kFloat;
        break;
      case metric_field::kDoubleValue:
        m.type = DataType::kDouble;
        break;
      case metric_field::kBooleanValue:
        m.type = DataType::kBoolean;
        break;
      case metric_field::kStringValue:
        m.type = DataType::kString;
        break;
      default:
        m.type = DataType::kBytes;
        break;
    }
  }
  if (auto v = ValueOf(m.type, s)) {
    m.value = std::move(*v);
  } else {
    m.value = Value();
    m.valueError = v.error().Message();
  }
  return {};
}

base::Result<Payload> Decode(ByteView data) {
  return Decode(data, std::numeric_limits<std::size_t>::max());
}

base::Result<Payload> Decode(ByteView data, std::size_t maxMetrics) {
  Payload p;
  Decoder d(data);
  while (!d.AtEnd()) {
    auto key = d.Key();
    if (!key) return std::unexpected(std::move(key.error()));
    switch (key->field) {
      case payload_field::kTimestamp: {
        auto v = d.Varint();
        if (!v) return std::unexpected(std::move(v.error()));
        p.timestamp = TimeFromUnixMillis(static_cast<std::int64_t>(*v));
        p.hasTimestamp = true;
        break;
      }
      case payload_field::kMetrics: {
        auto b = d.Bytes();
        if (!b) return std::unexpected(std::move(b.error()));
        if (p.metrics.size() >= maxMetrics) {
          p.skippedMetrics++;
          break;
        }
        Metric m;
        if (auto st = DecodeMetric(*b, m); !st) return std::unexpected(std::move(st.error()));
        p.metrics.push_back(std::move(m));
        break;
      }
      case payload_field::kSeq: {
        auto v = d.Varint();
        if (!v) return std::unexpected(std::move(v.error()));
        p.seq = *v;
        p.hasSeq = true;
        break;
      }
      case payload_field::kUuid:
      case payload_field::kBody: {
        auto b = d.Bytes();
        if (!b) return std::unexpected(std::move(b.error()));
        if (key->field == payload_field::kUuid) {
          p.uuid = CopyText(*b);
        } else {
          p.body.assign(b->begin(), b->end());
        }
        break;
      }
      default:
        if (auto st = d.Skip(key->wireType); !st) return std::unexpected(std::move(st.error()));
        break;
    }
  }
  return p;
}

}  // namespace tarveloquin::protocols::sparkplug
