#include "protocols/ethercat/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

struct TypeRow {
  std::string_view word;
  std::size_t size;
};

constexpr TypeRow kTypeSizes[] = {
    {"bool", 1},    {"uint8", 1},  {"int8", 1},    {"uint16", 2}, {"int16", 2},
    {"uint32", 4},  {"int32", 4},  {"uint64", 8},  {"int64", 8},  {"real32", 4},
    {"float32", 4}, {"real64", 8}, {"float64", 8},
};

bool IsHexWord(std::string_view t) { return t == "hex" || t == "bytes" || t == "octet_string"; }
bool IsTextWord(std::string_view t) { return t.empty() || t == "string" || t == "visible_string"; }
bool IsSigned(std::string_view t) {
  return t == "int8" || t == "int16" || t == "int32" || t == "int64";
}
bool IsFloat32(std::string_view t) { return t == "real32" || t == "float32"; }
bool IsFloat64(std::string_view t) { return t == "real64" || t == "float64"; }

// The value's text in its natural form (as a message's %v shows it, and as the byte-string words
// take it): text as it is, numbers in their shortest form.
std::string ValueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return base::FormatV(v.get<double>());
  return v.dump();
}

base::Error DoesNotFit(const base::Json& value, std::string_view type) {
  return base::Errorf("ethercat: {} does not fit a {}", ValueText(value), type);
}

Bytes LowBytes(std::uint64_t u, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return out;
}

// The integer the value gives for an integer word of `size` bytes, when it fits: exact integers
// as they are, floats rounded to the nearest with halves away from zero, booleans as 1 or 0.
std::optional<std::uint64_t> IntegerBits(const base::Json& v, std::size_t size, bool isSigned) {
  const int bits = static_cast<int>(size * 8);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    const std::uint64_t max =
        isSigned ? (std::uint64_t{1} << (bits - 1)) - 1
                 : (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    if (u > max) return std::nullopt;
    return u;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (isSigned) {
      if (bits < 64) {
        const std::int64_t lim = std::int64_t{1} << (bits - 1);
        if (i < -lim || i >= lim) return std::nullopt;
      }
      return static_cast<std::uint64_t>(i);
    }
    if (i < 0) return std::nullopt;
    if (bits < 64 && static_cast<std::uint64_t>(i) >> bits != 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (!v.is_number_float()) return std::nullopt;
  const double f = std::round(v.get<double>());
  if (!std::isfinite(f)) return std::nullopt;
  // Bounds as powers of two, exact in a double.
  const double top = std::ldexp(1.0, isSigned ? bits - 1 : bits);
  const double bottom = isSigned ? -top : 0.0;
  if (f < bottom || f >= top) return std::nullopt;
  if (isSigned) return static_cast<std::uint64_t>(static_cast<std::int64_t>(f));
  return static_cast<std::uint64_t>(f);
}

// The value as a number for the float and bool words; nothing for what is not a number.
std::optional<double> NumberOf(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> TypeSize(std::string_view type) {
  const std::string t = base::AsciiLower(type);
  for (const TypeRow& row : kTypeSizes) {
    if (row.word == t) return row.size;
  }
  return std::nullopt;
}

base::Result<Value> DecodeValue(std::string_view type, std::span<const std::uint8_t> data) {
  const std::string t = base::AsciiLower(type);
  if (IsTextWord(t)) {
    std::size_t n = data.size();
    while (n > 0 && (data[n - 1] == 0 || data[n - 1] == ' ')) --n;
    return Value(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  if (IsHexWord(t)) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return Value(std::move(out));
  }
  auto size = TypeSize(t);
  if (!size) return base::Failf("ethercat: unknown type {}", base::Quote(type));
  if (data.size() < *size) {
    return base::Failf("ethercat: the object holds {} bytes, a {} needs {}", data.size(), t, *size);
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < *size; ++i) v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  if (t == "bool") return Value(v != 0);
  if (IsSigned(t)) {
    const int shift = static_cast<int>(64 - 8 * *size);
    return Value(static_cast<std::int64_t>(v << shift) >> shift);
  }
  if (IsFloat32(t)) {
    return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v))));
  }
  if (IsFloat64(t)) return Value(std::bit_cast<double>(v));
  return Value(v);
}

base::Result<Bytes> EncodeValue(std::string_view type, const base::Json& value) {
  const std::string t = base::AsciiLower(type);
  const bool scalar = value.is_primitive() && !value.is_null();
  if ((IsHexWord(t) || t == "string" || t == "visible_string") && !scalar) {
    return base::Fail(DoesNotFit(value, t));
  }
  if (IsHexWord(t)) {
    const std::string text = ValueText(value);
    if (text.size() % 2 != 0) return base::Fail(DoesNotFit(value, t));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const int hi = base::HexDigit(text[i]);
      const int lo = base::HexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) return base::Fail(DoesNotFit(value, t));
      out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  if (t == "string" || t == "visible_string") {
    const std::string text = ValueText(value);
    return Bytes(text.begin(), text.end());
  }
  auto size = TypeSize(t);
  if (!size) return base::Failf("ethercat: unknown type {}", base::Quote(type));
  if (IsFloat32(t) || IsFloat64(t) || t == "bool") {
    auto f = NumberOf(value);
    if (!f || !std::isfinite(*f)) return base::Fail(DoesNotFit(value, t));
    if (t == "bool") return LowBytes(*f != 0 ? 1 : 0, 1);
    if (IsFloat64(t)) return LowBytes(std::bit_cast<std::uint64_t>(*f), 8);
    if (std::fabs(*f) > FLT_MAX) return base::Fail(DoesNotFit(value, t));
    return LowBytes(std::bit_cast<std::uint32_t>(static_cast<float>(*f)), 4);
  }
  auto bits = IntegerBits(value, *size, IsSigned(t));
  if (!bits) return base::Fail(DoesNotFit(value, t));
  return LowBytes(*bits, *size);
}

}  // namespace tarveloquin::protocols::ethercat
