#include "protocols/dlms/data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "sources/answered.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

// Data that ends before what it declares does not read as an answer: it proves no more than
// silence would. A whole value of a type the client does not take is the meter's answer.
base::Error Cut(base::Error err) { return std::move(err).WithKind(sources::kUnreadAnswer); }

constexpr std::array<std::string_view, 28> kTypeNames = {"null",
                                                         "array",
                                                         "structure",
                                                         "boolean",
                                                         "bit-string",
                                                         "double-long",
                                                         "double-long-unsigned",
                                                         "",
                                                         "",
                                                         "octet-string",
                                                         "visible-string",
                                                         "",
                                                         "utf8-string",
                                                         "bcd",
                                                         "",
                                                         "integer",
                                                         "long",
                                                         "unsigned",
                                                         "long-unsigned",
                                                         "compact-array",
                                                         "long64",
                                                         "long64-unsigned",
                                                         "enum",
                                                         "float32",
                                                         "float64",
                                                         "date-time",
                                                         "date",
                                                         "time"};

struct UnitRow {
  std::uint8_t code;
  std::string_view symbol;
};
constexpr UnitRow kUnits[] = {
    {1, "a"},     {2, "mo"},      {3, "wk"},      {4, "d"},         {5, "h"},
    {6, "min"},   {7, "s"},       {8, "deg"},     {9, "degC"},      {10, "currency"},
    {11, "m"},    {12, "m/s"},    {13, "m3"},     {14, "m3"},       {15, "m3/h"},
    {16, "m3/h"}, {19, "l"},      {20, "kg"},     {21, "N"},        {22, "Nm"},
    {23, "Pa"},   {24, "bar"},    {25, "J"},      {26, "J/h"},      {27, "W"},
    {28, "VA"},   {29, "var"},    {30, "Wh"},     {31, "VAh"},      {32, "varh"},
    {33, "A"},    {34, "C"},      {35, "V"},      {36, "V/m"},      {37, "F"},
    {38, "ohm"},  {39, "ohm*m"},  {40, "Wb"},     {41, "T"},        {42, "A/m"},
    {43, "H"},    {44, "Hz"},     {45, "1/(Wh)"}, {46, "1/(varh)"}, {47, "1/(VAh)"},
    {52, "degF"}, {53, "degRa"},  {55, "1/m3"},   {56, "%"},        {57, "Ah"},
    {60, "kg/s"}, {61, "S"},      {62, "K"},      {70, "dBm"},      {71, "dbmicroV"},
    {72, "dBV"},  {254, "other"}, {255, "count"},
};
static_assert(std::size(kUnits) == 58);

// Bytes after the tag of the fixed-size types; 0 for the others.
constexpr std::size_t FixedSize(DataType t) {
  switch (t) {
    case kBoolean:
    case kInteger:
    case kUnsigned:
    case kEnum:
    case kBcd:
      return 1;
    case kLong:
    case kLongUnsigned:
      return 2;
    case kDoubleLong:
    case kDoubleLongUnsigned:
    case kFloat32:
    case kTime:
      return 4;
    case kDate:
      return 5;
    case kLong64:
    case kLong64Unsigned:
    case kFloat64:
      return 8;
    case kDateTime:
      return 12;
    default:
      return 0;
  }
}

void AppendBig(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t ReadBig(ByteView in, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | in[i];
  return v;
}

// Sign-extends the low `n` bytes.
std::int64_t SignExtend(std::uint64_t v, std::size_t n) {
  const int shift = 64 - static_cast<int>(8 * n);
  return static_cast<std::int64_t>(v << shift) >> shift;
}

base::Result<Decoded> DecodeAt(ByteView in, int depth) {
  if (in.empty()) return base::Fail(Cut(base::Error("dlms: no data to decode")));
  Decoded out;
  Value& v = out.value;
  v.type = in[0];
  const ByteView rest = in.subspan(1);
  switch (v.type) {
    case kNull:
      out.used = 1;
      return out;
    case kArray:
    case kStructure: {
      if (depth >= kMaxNesting) {
        return base::Failf("dlms: data nested deeper than {} levels", kMaxNesting);
      }
      auto n = DecodeLength(rest);
      if (!n) return base::Fail(std::move(n.error()));
      std::size_t at = 1 + n->size;
      for (std::size_t i = 0; i < n->value; ++i) {
        if (at >= in.size()) {
          return base::Fail(
              Cut(base::Errorf("dlms: {} declared {} elements but data ended after {}",
                               TypeName(v.type), n->value, i)));
        }
        auto item = DecodeAt(in.subspan(at), depth + 1);
        if (!item) return item;
        at += item->used;
        v.items.push_back(std::move(item->value));
      }
      out.used = at;
      return out;
    }
    case kBitString:
    case kOctetString:
    case kVisibleString:
    case kUtf8String: {
      auto n = DecodeLength(rest);
      if (!n) return base::Fail(std::move(n.error()));
      const std::size_t count =
          v.type == kBitString ? (n->value / 8 + (n->value % 8 != 0)) : n->value;
      if (rest.size() - n->size < count) {
        return base::Fail(
            Cut(base::Errorf("dlms: truncated {} (declared {} bytes)", TypeName(v.type), count)));
      }
      const ByteView body = rest.subspan(n->size, count);
      if (v.type == kVisibleString || v.type == kUtf8String) {
        v.text.assign(reinterpret_cast<const char*>(body.data()), body.size());
      } else {
        v.bytes.assign(body.begin(), body.end());
      }
      out.used = 1 + n->size + count;
      return out;
    }
    default:
      break;
  }
  const std::size_t need = FixedSize(v.type);
  if (need == 0) {
    return base::Failf("dlms: unsupported data type {} (tag {})", TypeName(v.type), v.type);
  }
  if (rest.size() < need) {
    return base::Fail(Cut(base::Errorf("dlms: truncated {} (need {} bytes, have {})",
                                       TypeName(v.type), need, rest.size())));
  }
  const std::uint64_t raw = ReadBig(rest, need);
  switch (v.type) {
    case kBoolean:
      v.boolean = raw != 0;
      break;
    case kInteger:
    case kLong:
    case kDoubleLong:
    case kLong64:
      v.integer = SignExtend(raw, need);
      break;
    case kUnsigned:
    case kEnum:
    case kLongUnsigned:
    case kDoubleLongUnsigned:
    case kLong64Unsigned:
      v.uinteger = raw;
      break;
    case kFloat32:
      v.floating = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
      break;
    case kFloat64:
      v.floating = std::bit_cast<double>(raw);
      break;
    default:  // bcd, date-time, date, time
      v.bytes.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(need));
      break;
  }
  out.used = 1 + need;
  return out;
}

}  // namespace

std::string TypeName(DataType type) {
  if (type < kTypeNames.size() && !kTypeNames[type].empty()) return std::string(kTypeNames[type]);
  return fmt::format("type-{}", type);
}

std::string_view UnitSymbol(std::uint8_t code) {
  for (const UnitRow& r : kUnits) {
    if (r.code == code) return r.symbol;
  }
  return {};
}

void AppendLength(Bytes& out, std::size_t count) {
  if (count < 128) {
    out.push_back(static_cast<std::uint8_t>(count));
  } else if (count <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(count));
  } else if (count <= 0xFFFF) {
    out.push_back(0x82);
    AppendBig(out, count, 2);
  } else {
    out.push_back(0x84);
    AppendBig(out, count, 4);
  }
}

base::Result<Length> DecodeLength(ByteView in) {
  if (in.empty()) return base::Fail(Cut(base::Error("dlms: truncated length")));
  if (in[0] < 0x80) return Length{in[0], 1};
  const std::size_t k = in[0] & 0x7F;
  if (k == 0 || k > 4) return base::Failf("dlms: unsupported length encoding 0x{:02X}", in[0]);
  if (in.size() - 1 < k) return base::Fail(Cut(base::Error("dlms: truncated multi-byte length")));
  return Length{static_cast<std::size_t>(ReadBig(in.subspan(1), k)), k + 1};
}

base::Status EncodeTo(Bytes& out, const Value& v) {
  out.push_back(v.type);
  switch (v.type) {
    case kNull:
      return {};
    case kArray:
    case kStructure:
      AppendLength(out, v.items.size());
      for (const Value& item : v.items) {
        if (auto ok = EncodeTo(out, item); !ok) return ok;
      }
      return {};
    case kBoolean:
      out.push_back(v.boolean ? 1 : 0);
      return {};
    case kBitString:
      AppendLength(out, 8 * v.bytes.size());
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case kOctetString:
      AppendLength(out, v.bytes.size());
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case kVisibleString:
    case kUtf8String:
      AppendLength(out, v.text.size());
      out.insert(out.end(), v.text.begin(), v.text.end());
      return {};
    case kBcd:
    case kDateTime:
    case kDate:
    case kTime:
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      return {};
    case kInteger:
    case kLong:
    case kDoubleLong:
    case kLong64:
      AppendBig(out, static_cast<std::uint64_t>(v.integer), static_cast<int>(FixedSize(v.type)));
      return {};
    case kUnsigned:
    case kEnum:
    case kLongUnsigned:
    case kDoubleLongUnsigned:
    case kLong64Unsigned:
      AppendBig(out, v.uinteger, static_cast<int>(FixedSize(v.type)));
      return {};
    case kFloat32:
      AppendBig(out, std::bit_cast<std::uint32_t>(static_cast<float>(v.floating)), 4);
      return {};
    case kFloat64:
      AppendBig(out, std::bit_cast<std::uint64_t>(v.floating), 8);
      return {};
    default:
      return base::Failf("dlms: cannot encode {}", TypeName(v.type));
  }
}

base::Result<Bytes> Encode(const Value& v) {
  Bytes out;
  if (auto ok = EncodeTo(out, v); !ok) return base::Fail(std::move(ok.error()));
  return out;
}

base::Result<Decoded> Decode(ByteView in) { return DecodeAt(in, 0); }

bool Value::Number(double& out) const {
  switch (type) {
    case kBoolean:
      out = boolean ? 1 : 0;
      return true;
    case kInteger:
    case kLong:
    case kDoubleLong:
    case kLong64:
      out = static_cast<double>(integer);
      return true;
    case kUnsigned:
    case kEnum:
    case kLongUnsigned:
    case kDoubleLongUnsigned:
    case kLong64Unsigned:
      out = static_cast<double>(uinteger);
      return true;
    case kFloat32:
      // The digits a float32 carries, as the register drivers show their float32 tags; the
      // widened binary value stays in `floating` so that encoding it again gives the same bits.
      out = tags::RoundFloat32(floating);
      return true;
    case kFloat64:
      out = floating;
      return true;
    default:
      out = 0;
      return false;
  }
}

std::string Value::String() const {
  switch (type) {
    case kNull:
      return "null";
    case kArray:
    case kStructure: {
      std::string s = "{";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += ", ";
        s += items[i].String();
      }
      return s + "}";
    }
    case kBoolean:
      return boolean ? "true" : "false";
    case kBitString:
    case kOctetString:
    case kBcd:
    case kDateTime:
    case kDate:
    case kTime:
      return base::HexSpaced(bytes);
    case kVisibleString:
    case kUtf8String:
      return text;
    default:
      break;
  }
  double n = 0;
  if (Number(n)) return base::FormatV(n);
  return TypeName(type);
}

base::Result<ScalerUnit> ParseScalerUnit(const Value& v) {
  if (v.type != kStructure || v.items.size() != 2) {
    return base::Failf("dlms: scaler_unit must be a 2-element structure, got {}", TypeName(v.type));
  }
  const Value& s = v.items[0];
  const std::uint8_t raw = s.type == kUnsigned ? static_cast<std::uint8_t>(s.uinteger)
                                               : static_cast<std::uint8_t>(s.integer);
  ScalerUnit out;
  out.scaler = static_cast<std::int8_t>(raw);
  out.unit = static_cast<std::uint8_t>(v.items[1].uinteger);
  out.name = std::string(UnitSymbol(out.unit));
  return out;
}

double ScalerUnit::Apply(double x) const {
  if (scaler == 0 || x == 0 || !std::isfinite(x)) return x;
  // The scaler moves the decimal point of the reading's shortest digits, so the result is the
  // double nearest the decimal the meter means: 987 at -3 is 0.987 and a float32 50.02 at -1 is
  // 5.002. Dividing by 10 per step would round at every step; even one multiplication by the
  // power would carry a float reading's binary error into the digits shown.
  char text[48];
  const auto printed = std::to_chars(text, text + 32, x, std::chars_format::scientific);
  char* mark = std::find(text, printed.ptr, 'e');
  int exponent = 0;
  std::from_chars(mark + 1 + (mark[1] == '+' ? 1 : 0), printed.ptr, exponent);
  const auto moved = std::to_chars(mark + 1, text + sizeof text, exponent + scaler);
  double out = x;
  if (std::from_chars(text, moved.ptr, out).ec == std::errc::result_out_of_range) {
    return exponent + scaler > 0 ? std::copysign(HUGE_VAL, x) : std::copysign(0.0, x);
  }
  return out;
}

}  // namespace tarveloquin::protocols::dlms
