#include "protocols/sparkplug/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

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

// The range of an integer type and whether it is signed.
struct IntRange {
  bool isSigned;
  std::int64_t low;
  std::uint64_t high;
};

std::optional<IntRange> IntRangeOf(DataType type) {
  switch (type) {
    case DataType::kInt8:
      return IntRange{true, -128, 127};
    case DataType::kInt16:
      return IntRange{true, -32768, 32767};
    case DataType::kInt32:
      return IntRange{true, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max()};
    case DataType::kInt64:
      return IntRange{true, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max()};
    case DataType::kUInt8:
      return IntRange{false, 0, 255};
    case DataType::kUInt16:
      return IntRange{false, 0, 65535};
    case DataType::kUInt32:
      return IntRange{false, 0, std::numeric_limits<std::uint32_t>::max()};
    case DataType::kUInt64:
      return IntRange{false, 0, std::numeric_limits<std::uint64_t>::max()};
    default:
      return std::nullopt;
  }
}

// The whole number a value holds, as a sign and a magnitude; nothing when it holds none.
struct Whole {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Whole> WholeOf(const Value& v) {
  if (const auto* i = v.Int()) {
    if (*i < 0) return Whole{true, 0 - static_cast<std::uint64_t>(*i)};
    return Whole{false, static_cast<std::uint64_t>(*i)};
  }
  if (const auto* u = v.Uint()) return Whole{false, *u};
  double d = 0;
  if (const auto* f = v.Float()) {
    d = *f;
  } else if (const auto* x = v.Double()) {
    d = *x;
  } else {
    return std::nullopt;
  }
  // 2^64 is the first double beyond every 64-bit magnitude.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return Whole{d < 0, static_cast<std::uint64_t>(std::fabs(d))};
}

std::optional<double> NumberOf(const Value& v) {
  if (const auto* i = v.Int()) return static_cast<double>(*i);
  if (const auto* u = v.Uint()) return static_cast<double>(*u);
  if (const auto* f = v.Float()) return static_cast<double>(*f);
  if (const auto* d = v.Double()) return *d;
  return std::nullopt;
}

// What the last value field read holds on its own. Which integer int_value and long_value hold
// depends on who reads them: a signed type reads their two's-complement bits (int_value's 32),
// anyone else the unsigned number.
Value FieldValue(const ValueSlots& s, bool asSigned) {
  switch (s.lastField) {
    case kIntField: {
      const auto bits = static_cast<std::uint32_t>(s.intValue);
      if (asSigned) return static_cast<std::int32_t>(bits);
      return bits;
    }
    case kLongField:
      if (asSigned) return static_cast<std::int64_t>(s.longValue);
      return s.longValue;
    case kFloatField:
      return s.floatValue;
    case kDoubleField:
      return s.doubleValue;
    case kBooleanField:
      return s.booleanValue;
    case kStringField:
      return std::string(s.stringValue);
    case kBytesField:
      return Bytes(s.bytesValue.begin(), s.bytesValue.end());
    default:
      return Value();
  }
}

// How a value is named in the error of a type that cannot hold it.
std::string Shown(const Value& v) {
  if (const std::string* t = v.Text()) return base::Quote(*t);
  return Describe(v);
}

// A value a node sent, in the kind of the birth's type: FitValue, except that a number is a truth
// value only when it is 0 or 1 (a command's 5 means true; a node that sends 5 for a Boolean
// metric sent something else).
base::Result<Value> FitReceived(DataType type, const Value& sent) {
  const auto n = NumberOf(sent);
  const bool notTruth = type == DataType::kBoolean && n && *n != 0 && *n != 1;
  if (auto fitted = FitValue(type, sent); fitted && !notTruth) return std::move(*fitted);
  return base::Failf("the value sent, {}, does not fit {}", Shown(sent), String(type));
}

}  // namespace

std::uint32_t FieldOf(DataType type) {
  switch (type) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      return kIntField;
    case DataType::kInt64:
    case DataType::kUInt64:
    case DataType::kDateTime:
      return kLongField;
    case DataType::kFloat:
      return kFloatField;
    case DataType::kDouble:
      return kDoubleField;
    case DataType::kBoolean:
      return kBooleanField;
    case DataType::kString:
    case DataType::kText:
    case DataType::kUuid:
      return kStringField;
    case DataType::kBytes:
    case DataType::kFile:
      return kBytesField;
    default:
      return 0;
  }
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

ValueSlots SlotsOf(DataType type, const Value& value, std::string& text) {
  ValueSlots s;
  s.lastField = FieldOf(type);
  switch (type) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kInt32:
      s.intValue = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ToInt64(value)));
      return s;
    case DataType::kUInt8:
    case DataType::kUInt16:
    case DataType::kUInt32:
      s.intValue = static_cast<std::uint32_t>(ToUint64(value));
      return s;
    case DataType::kInt64:
      s.longValue = static_cast<std::uint64_t>(ToInt64(value));
      return s;
    case DataType::kUInt64:
      s.longValue = ToUint64(value);
      return s;
    case DataType::kDateTime: {
      const base::Time* t = value.Time();
      s.longValue = static_cast<std::uint64_t>(t != nullptr ? UnixMillis(*t) : ToInt64(value));
      return s;
    }
    case DataType::kFloat:
      s.floatValue = NarrowToFloat(ToFloat64(value));
      return s;
    case DataType::kDouble:
      s.doubleValue = ToFloat64(value);
      return s;
    case DataType::kBoolean:
      s.booleanValue = TruthOf(value);
      return s;
    case DataType::kString:
    case DataType::kText:
    case DataType::kUuid:
      if (const std::string* t = value.Text()) {
        s.stringValue = *t;
      } else {
        text = Describe(value);
        s.stringValue = text;
      }
      return s;
    case DataType::kBytes:
    case DataType::kFile:
      if (const Bytes* b = value.Blob()) s.bytesValue = *b;
      return s;
    default:
      break;
  }
  // A code without a scalar field: the value's own kind says which field it came from. An integer
  // of those came whole from int_value or long_value, and fills both.
  if (const std::string* t = value.Text()) {
    s.stringValue = *t;
    s.lastField = kStringField;
  } else if (const Bytes* b = value.Blob()) {
    s.bytesValue = *b;
    s.lastField = kBytesField;
  } else if (const float* f = value.Float()) {
    s.floatValue = *f;
    s.lastField = kFloatField;
  } else if (const double* d = value.Double()) {
    s.doubleValue = *d;
    s.lastField = kDoubleField;
  } else if (const bool* b = value.Bool()) {
    s.booleanValue = *b;
    s.lastField = kBooleanField;
  } else {
    const base::Time* t = value.Time();
    s.intValue = t != nullptr ? static_cast<std::uint64_t>(UnixMillis(*t)) : ToUint64(value);
    s.longValue = s.intValue;
    s.lastField = kLongField;
  }
  return s;
}

base::Result<Value> ValueOf(DataType type, const ValueSlots& s) {
  const std::uint32_t own = FieldOf(type);
  const bool ownField = s.lastField == own || s.lastField == 0 ||
                        // The schema puts a UInt32 in int_value, but the reference libraries and
                        // the edge nodes built on them send it in long_value.
                        (type == DataType::kUInt32 && s.lastField == kLongField);
  if (own != 0 && !ownField) {
    const auto range = IntRangeOf(type);
    return FitReceived(type, FieldValue(s, range && range->isSigned));
  }
  switch (type) {
    case DataType::kInt8:
    case DataType::kInt16:
    case DataType::kUInt8:
    case DataType::kUInt16: {
      // The type's own bits, sign-extended to 32 (a signed type) or not: more bits than that are
      // another number, not one of the type's.
      const auto bits = static_cast<std::uint32_t>(s.intValue);
      const bool small = type == DataType::kInt8 || type == DataType::kUInt8;
      const std::uint32_t top = small ? 0xFFu : 0xFFFFu;
      const bool extended = (type == DataType::kInt8 && bits >= 0xFFFFFF80u) ||
                            (type == DataType::kInt16 && bits >= 0xFFFF8000u);
      if (bits > top && !extended) {
        return base::Failf("the value sent, {}, does not fit {}", bits, String(type));
      }
      switch (type) {
        case DataType::kInt8:
          return static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
        case DataType::kInt16:
          return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
        case DataType::kUInt8:
          return static_cast<std::uint8_t>(bits);
        default:
          return static_cast<std::uint16_t>(bits);
      }
    }
    case DataType::kInt32:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(s.intValue));
    case DataType::kInt64:
      return static_cast<std::int64_t>(s.longValue);
    case DataType::kUInt32:
      if (s.lastField == kLongField) {
        if (s.longValue > std::numeric_limits<std::uint32_t>::max()) {
          return base::Failf("the value sent, {}, does not fit {}", s.longValue, String(type));
        }
        return static_cast<std::uint32_t>(s.longValue);
      }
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
  if (s.lastField == kIntField) return s.intValue;
  return FieldValue(s, false);
}

base::Result<Value> Reread(DataType sent, const Value& value, DataType type) {
  if (sent == type || value.IsNone()) return value;
  // The codec takes UInt32 or UInt64 for an integer field without a datatype, never a signed
  // type, UInt8 or UInt16: the message named those, and the value decoded is the one the node
  // meant (an Int64 -5 is -5, not the UInt64 of its bits). The birth's type holds it or refuses it.
  if (IntRangeOf(sent) && sent != DataType::kUInt32 && sent != DataType::kUInt64) {
    return FitReceived(type, value);
  }
  std::string text;
  return ValueOf(type, SlotsOf(sent, value, text));
}

std::optional<Value> FitValue(DataType type, const Value& v) {
  if (type == DataType::kBoolean) {
    if (v.Bool()) return v;
    if (const auto* t = v.Text()) {
      if (*t == "true" || *t == "1") return Value(true);
      if (*t == "false" || *t == "0") return Value(false);
      return std::nullopt;
    }
    auto n = NumberOf(v);
    if (!n || std::isnan(*n)) return std::nullopt;
    return Value(*n != 0);
  }
  if (auto range = IntRangeOf(type)) {
    auto w = WholeOf(v);
    if (!w) return std::nullopt;
    if (w->negative) {
      // low is negative or zero: its magnitude as an unsigned number.
      const std::uint64_t limit = 0 - static_cast<std::uint64_t>(range->low);
      if (!range->isSigned || w->magnitude > limit) return std::nullopt;
      return Value(static_cast<std::int64_t>(0 - w->magnitude));
    }
    if (w->magnitude > range->high) return std::nullopt;
    if (range->isSigned) return Value(static_cast<std::int64_t>(w->magnitude));
    return Value(w->magnitude);
  }
  if (type == DataType::kFloat || type == DataType::kDouble) {
    auto n = NumberOf(v);
    if (!n) return std::nullopt;
    if (type == DataType::kDouble) return Value(*n);
    if (std::isfinite(*n) && std::fabs(*n) > std::numeric_limits<float>::max()) {
      return std::nullopt;
    }
    return Value(static_cast<float>(*n));
  }
  if (type == DataType::kString || type == DataType::kText || type == DataType::kUuid) {
    // A text holds the written form of any number or truth value.
    if (v.Text()) return v;
    if (v.Bool() || NumberOf(v)) return Value(Describe(v));
    return std::nullopt;
  }
  if (type == DataType::kDateTime) {
    // A time, its RFC 3339 text (as the tags show it) or Unix milliseconds (as the wire has it).
    if (v.Time()) return v;
    if (const auto* t = v.Text()) {
      auto parsed = base::ParseRfc3339(*t);
      if (!parsed) return std::nullopt;
      return Value(*parsed);
    }
    auto w = WholeOf(v);
    if (!w || w->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    const auto ms = static_cast<std::int64_t>(w->magnitude);
    return Value(TimeFromUnixMillis(w->negative ? -ms : ms));
  }
  if (type == DataType::kBytes || type == DataType::kFile) {
    // Bytes, or their hexadecimal text (as the tags show them).
    if (v.Blob()) return v;
    const auto* t = v.Text();
    if (t == nullptr || t->size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(t->size() / 2);
    for (std::size_t i = 0; i < t->size(); i += 2) {
      const int high = base::HexDigit((*t)[i]);
      const int low = base::HexDigit((*t)[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return Value(std::move(bytes));
  }
  // Data sets, templates and property sets carry no value a command can write.
  return std::nullopt;
}

}  // namespace tarveloquin::protocols::sparkplug
