#include "protocols/sparkplug/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/text.hpp"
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
constexpr std::uint64_t kIntValue = 10;
constexpr std::uint64_t kLongValue = 11;
constexpr std::uint64_t kFloatValue = 12;
constexpr std::uint64_t kDoubleValue = 13;
constexpr std::uint64_t kBooleanValue = 14;
constexpr std::uint64_t kStringValue = 15;
constexpr std::uint64_t kBytesValue = 16;
}  // namespace metric_field

namespace property_field {
constexpr std::uint64_t kKeys = 1;
constexpr std::uint64_t kValues = 2;
constexpr std::uint64_t kType = 1;
constexpr std::uint64_t kIsNull = 2;
}  // namespace property_field

// Offsets of the value fields from the base of their message.
constexpr std::uint32_t kIntOffset = 0;
constexpr std::uint32_t kLongOffset = 1;
constexpr std::uint32_t kFloatOffset = 2;
constexpr std::uint32_t kDoubleOffset = 3;
constexpr std::uint32_t kBooleanOffset = 4;
constexpr std::uint32_t kStringOffset = 5;
constexpr std::uint32_t kBytesOffset = 6;

// A double narrowed to single precision the way the hardware rounds, without the undefined
// behaviour of a cast from a value beyond the float range.
float NarrowToFloat(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  // Up to half a unit in the last place above the largest float still rounds down to it.
  constexpr double kOverflow = 0x1.ffffffp127;
  const float limit = std::fabs(d) < kOverflow ? std::numeric_limits<float>::max()
                                               : std::numeric_limits<float>::infinity();
  return d < 0 ? -limit : limit;
}

// What a Boolean field says of a value: a boolean as it is, a number when it is not zero, the
// texts "true" and "1". Anything else is false.
bool TruthOf(const Value& v) {
  if (const bool* b = v.Bool()) return *b;
  if (const std::int64_t* i = v.Int()) return *i != 0;
  if (const std::uint64_t* u = v.Uint()) return *u != 0;
  if (const float* f = v.Float()) return *f != 0 && !std::isnan(*f);
  if (const double* d = v.Double()) return *d != 0 && !std::isnan(*d);
  if (const std::string* s = v.Text()) return base::AsciiLower(*s) == "true" || *s == "1";
  return false;
}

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
      sawType = true;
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

std::int64_t UnixMillis(base::Time t) {
  // Seconds times 1000 leave the 64-bit range for times a decoded count cannot give; those are
  // held at the ends of the range.
  const __int128 ms = static_cast<__int128>(t.Unix()) * 1000 + t.Nanosecond() / 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (ms < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

base::Time TimeFromUnixMillis(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) {
    sec -= 1;
    rem += 1000;
  }
  return base::Time::FromUnix(sec, rem * 1'000'000, base::Time::Zone::kLocal);
}

std::int64_t ToInt64(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::kBool:
      return *v.Bool() ? 1 : 0;
    case Value::Kind::kInt:
      return *v.Int();
    case Value::Kind::kUint:
      return static_cast<std::int64_t>(*v.Uint());
    case Value::Kind::kFloat:
      return base::ToInt64(static_cast<double>(*v.Float())).value_or(0);
    case Value::Kind::kDouble:
      return base::ToInt64(*v.Double()).value_or(0);
    default:
      return 0;
  }
}

std::uint64_t ToUint64(const Value& v) {
  if (const std::uint64_t* u = v.Uint()) return *u;
  // A float above the signed range keeps its whole value while it fits 64 unsigned bits: a write
  // of 1e19 to a UInt64 metric must not send 0.
  double f = 0;
  if (const double* d = v.Double()) f = *d;
  if (const float* s = v.Float()) f = static_cast<double>(*s);
  if (f >= 0x1p63) return base::ToUint64(f).value_or(0);
  return static_cast<std::uint64_t>(ToInt64(v));
}

double ToFloat64(const Value& v) {
  if (const double* d = v.Double()) return *d;
  if (const float* f = v.Float()) return static_cast<double>(*f);
  return static_cast<double>(ToInt64(v));
}

void EncodeValue(Bytes& out, DataType type, const Value& value, std::uint32_t baseField) {
  switch (type) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
      PutKey(out, baseField + kIntOffset, WireType::kVarint);
      PutVarint(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ToInt64(value))));
      return;
    case DataType::kInt64:
      PutKey(out, baseField + kLongOffset, WireType::kVarint);
      PutVarint(out, static_cast<std::uint64_t>(ToInt64(value)));
      return;
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      PutKey(out, baseField + kIntOffset, WireType::kVarint);
      PutVarint(out, static_cast<std::uint32_t>(ToUint64(value)));
      return;
    case DataType::kUInt64:
      PutKey(out, baseField + kLongOffset, WireType::kVarint);
      PutVarint(out, ToUint64(value));
      return;
    case DataType::kFloat:
      PutKey(out, baseField + kFloatOffset, WireType::kFixed32);
      PutFixed32(out, std::bit_cast<std::uint32_t>(NarrowToFloat(ToFloat64(value))));
      return;
    case DataType::kDouble:
      PutKey(out, baseField + kDoubleOffset, WireType::kFixed64);
      PutFixed64(out, std::bit_cast<std::uint64_t>(ToFloat64(value)));
      return;
    case DataType::kBoolean:
      PutKey(out, baseField + kBooleanOffset, WireType::kVarint);
      PutVarint(out, TruthOf(value) ? 1 : 0);
      return;
    case DataType::kString:
    case DataType::kText:
    case DataType::kUuid:
      if (const std::string* text = value.Text()) {
        PutLengthDelimited(out, baseField + kStringOffset, std::string_view(*text));
      } else {
        PutLengthDelimited(out, baseField + kStringOffset, std::string_view(Describe(value)));
      }
      return;
    case DataType::kDateTime: {
      const base::Time* t = value.Time();
      PutKey(out, baseField + kLongOffset, WireType::kVarint);
      PutVarint(out, static_cast<std::uint64_t>(t != nullptr ? UnixMillis(*t) : ToInt64(value)));
      return;
    }
    case DataType::kBytes:
    case DataType::kFile: {
      // A property value's field 9 is a nested property set, not bytes: nothing is written there.
      if (baseField != kMetricValueBase) return;
      const Bytes* b = value.Blob();
      PutLengthDelimited(out, baseField + kBytesOffset, b != nullptr ? ByteView(*b) : ByteView());
      return;
    }
    default:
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

Value ValueOf(DataType type, const ValueSlots& s) {
  switch (type) {
    case DataType::kInt8:
      return static_cast<std::int8_t>(static_cast<std::uint8_t>(s.intValue));
    case DataType::kInt16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(s.intValue));
    case DataType::kInt32:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(s.intValue));
    case DataType::kInt64:
      return static_cast<std::int64_t>(s.longValue);
    case DataType::kUInt8:
      return static_cast<std::uint8_t>(s.intValue);
    case DataType::kUInt16:
      return static_cast<std::uint16_t>(s.intValue);
    case DataType::kUInt32:
      // The schema puts a UInt32 in int_value, but the reference libraries and the edge nodes
      // built on them send it in long_value: read it from where it came.
      if (s.lastField == metric_field::kLongValue) return static_cast<std::uint32_t>(s.longValue);
      return static_cast<std::uint32_t>(s.intValue);
    case DataType::kUInt64:
      return s.longValue;
    case DataType::kFloat:
      return s.floatValue;
    case DataType::kDouble:
      return s.doubleValue;
    case DataType::kBoolean:
      return s.booleanValue;
    case DataType::kString:
    case DataType::kText:
    case DataType::kUuid:
      return std::string(s.stringValue);
    case DataType::kDateTime:
      return TimeFromUnixMillis(static_cast<std::int64_t>(s.longValue));
    case DataType::kBytes:
    case DataType::kFile:
      return Bytes(s.bytesValue.begin(), s.bytesValue.end());
    default:
      break;
  }
  switch (s.lastField) {
    case metric_field::kIntValue:
      return s.intValue;
    case metric_field::kLongValue:
      return s.longValue;
    case metric_field::kFloatValue:
      return s.floatValue;
    case metric_field::kDoubleValue:
      return s.doubleValue;
    case metric_field::kBooleanValue:
      return s.booleanValue;
    case metric_field::kStringValue:
      return std::string(s.stringValue);
    case metric_field::kBytesValue:
      return Bytes(s.bytesValue.begin(), s.bytesValue.end());
    default:
      return Value();
  }
}

Value Reread(DataType sent, const Value& value, DataType type) {
  if (sent == type || value.IsNone()) return value;
  ValueSlots s;
  switch (sent) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      s.intValue = ToUint64(value);
      s.lastField = metric_field::kIntValue;
      break;
    case DataType::kInt64:
    case DataType::kUInt64:
    case DataType::kDateTime: {
      const base::Time* t = value.Time();
      s.longValue = t != nullptr ? static_cast<std::uint64_t>(UnixMillis(*t)) : ToUint64(value);
      s.lastField = metric_field::kLongValue;
      break;
    }
    case DataType::kFloat:
      s.floatValue = NarrowToFloat(ToFloat64(value));
      s.lastField = metric_field::kFloatValue;
      break;
    case DataType::kDouble:
      s.doubleValue = ToFloat64(value);
      s.lastField = metric_field::kDoubleValue;
      break;
    case DataType::kBoolean:
      s.booleanValue = TruthOf(value);
      s.lastField = metric_field::kBooleanValue;
      break;
    default:
      // Texts and bytes, and the codes without a scalar slot, whose value came from whichever
      // field was last: its kind says which. An integer of those came whole from int_value or
      // long_value, and fills both.
      if (const std::string* text = value.Text()) {
        s.stringValue = *text;
        s.lastField = metric_field::kStringValue;
      } else if (const Bytes* b = value.Blob()) {
        s.bytesValue = *b;
        s.lastField = metric_field::kBytesValue;
      } else if (value.Float() != nullptr) {
        s.floatValue = *value.Float();
        s.lastField = metric_field::kFloatValue;
      } else if (value.Double() != nullptr) {
        s.doubleValue = *value.Double();
        s.lastField = metric_field::kDoubleValue;
      } else if (value.Bool() != nullptr) {
        s.booleanValue = *value.Bool();
        s.lastField = metric_field::kBooleanValue;
      } else {
        const base::Time* t = value.Time();
        s.intValue = t != nullptr ? static_cast<std::uint64_t>(UnixMillis(*t)) : ToUint64(value);
        s.longValue = s.intValue;
        s.lastField = metric_field::kLongValue;
      }
      break;
  }
  return ValueOf(type, s);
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
  if (!isNull && s.lastField != 0) p.value = ValueOf(p.type, s);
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
  m.value = ValueOf(m.type, s);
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
