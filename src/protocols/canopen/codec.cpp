#include "protocols/canopen/codec.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

enum class NumberKind : std::uint8_t { kBool, kUnsigned, kSigned, kReal };

struct NumberType {
  std::string_view word;
  int size;
  NumberKind kind;
};

constexpr NumberType kNumberTypes[] = {
    {"bool", 1, NumberKind::kBool},    {"uint8", 1, NumberKind::kUnsigned},
    {"int8", 1, NumberKind::kSigned},  {"uint16", 2, NumberKind::kUnsigned},
    {"int16", 2, NumberKind::kSigned}, {"uint32", 4, NumberKind::kUnsigned},
    {"int32", 4, NumberKind::kSigned}, {"uint64", 8, NumberKind::kUnsigned},
    {"int64", 8, NumberKind::kSigned}, {"real32", 4, NumberKind::kReal},
    {"float32", 4, NumberKind::kReal}, {"real64", 8, NumberKind::kReal},
    {"float64", 8, NumberKind::kReal},
};

const NumberType* FindNumberType(std::string_view word) {
  for (const NumberType& t : kNumberTypes) {
    if (t.word == word) return &t;
  }
  return nullptr;
}

bool IsByteString(std::string_view word) {
  return word == "hex" || word == "bytes" || word == "domain";
}

bool IsText(std::string_view word) { return word == "string" || word == "visible_string"; }

base::Error UnknownType(std::string_view word) {
  return base::Errorf("canopen: unknown type {}", base::Quote(word));
}

base::Error DoesNotFit(const tags::AnyValue& value, std::string_view word) {
  return base::Errorf("canopen: {} does not fit a {}", tags::FormatValue(value), word);
}

std::string TrimmedText(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == 0 || bytes[n - 1] == ' ')) --n;
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// Pairs of hex digits, the whole text; nothing when a character is no digit or one is left over.
std::optional<std::vector<std::uint8_t>> ScanHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = base::HexDigit(text[i]);
    const int lo = base::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The bit pattern of an integer type's value: the value rounded (halves away from zero) when it
// lies in the type's range, nothing otherwise. Integers given as integers are taken exactly.
std::optional<std::uint64_t> IntegerPattern(const NumberType& t, const tags::AnyValue& value) {
  const int bits = t.size * 8;
  const bool isSigned = t.kind == NumberKind::kSigned;
  // The range as exact integers: [low, high] for the signed types, [0, highU] for the unsigned.
  const std::int64_t low = !isSigned    ? 0
                           : bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                        : -(std::int64_t{1} << (bits - 1));
  const std::uint64_t highU =
      bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t high = isSigned ? highU >> 1 : highU;
  if (const std::int64_t* i = value.Int()) {
    if (*i < low || (*i > 0 && static_cast<std::uint64_t>(*i) > high)) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (const std::uint64_t* u = value.Uint()) {
    if (*u > high) return std::nullopt;
    return *u;
  }
  double x = 0;
  if (const bool* b = value.Bool()) {
    x = *b ? 1 : 0;
  } else if (const double* d = value.Double()) {
    x = *d;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  const double r = std::round(x);
  // 2^(bits-1) and 2^bits are exact doubles: a rounded value must lie below the first power past
  // the range.
  const double past = std::ldexp(1.0, isSigned ? bits - 1 : bits);
  if (r >= past || r < (isSigned ? -past : 0.0)) return std::nullopt;
  if (r < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
  return static_cast<std::uint64_t>(r);
}

// The number a real or bool type reads from `value`; nothing for a text, null, a list or NaN.
std::optional<double> NumberOf(const tags::AnyValue& value) {
  double x = 0;
  if (const bool* b = value.Bool()) {
    x = *b ? 1 : 0;
  } else if (const std::int64_t* i = value.Int()) {
    x = static_cast<double>(*i);
  } else if (const std::uint64_t* u = value.Uint()) {
    x = static_cast<double>(*u);
  } else if (const double* d = value.Double()) {
    x = *d;
  } else {
    return std::nullopt;
  }
  if (std::isnan(x)) return std::nullopt;
  return x;
}

std::optional<std::uint64_t> PatternOf(const NumberType& t, const tags::AnyValue& value) {
  switch (t.kind) {
    case NumberKind::kBool: {
      if (const bool* b = value.Bool()) return *b ? 1 : 0;
      const auto x = NumberOf(value);
      if (!x) return std::nullopt;
      return *x != 0 ? 1 : 0;
    }
    case NumberKind::kReal: {
      const auto x = NumberOf(value);
      if (!x) return std::nullopt;
      if (t.size == 8) return std::bit_cast<std::uint64_t>(*x);
      // A finite number past the single range would turn into an infinity.
      if (std::isfinite(*x) && std::fabs(*x) > std::numeric_limits<float>::max()) {
        return std::nullopt;
      }
      return std::bit_cast<std::uint32_t>(static_cast<float>(*x));
    }
    case NumberKind::kUnsigned:
    case NumberKind::kSigned:
      return IntegerPattern(t, value);
  }
  return std::nullopt;
}

}  // namespace

base::Result<tags::AnyValue> Decode(std::string_view type, std::span<const std::uint8_t> bytes) {
  const std::string word = base::AsciiLower(type);
  if (IsByteString(word)) return tags::AnyValue(crypto::HexLower(bytes));
  if (word.empty() || IsText(word)) return tags::AnyValue(TrimmedText(bytes));
  const NumberType* t = FindNumberType(word);
  if (t == nullptr) return base::Fail(UnknownType(word));
  if (bytes.size() < static_cast<std::size_t>(t->size)) {
    return base::Failf("canopen: the object holds {} bytes, a {} needs {}", bytes.size(), word,
                       t->size);
  }
  std::uint64_t p = 0;
  for (int i = t->size - 1; i >= 0; --i) p = p << 8 | bytes[static_cast<std::size_t>(i)];
  const int bits = t->size * 8;
  switch (t->kind) {
    case NumberKind::kBool:
      return tags::AnyValue(p != 0);
    case NumberKind::kUnsigned:
      return tags::AnyValue(p);
    case NumberKind::kSigned: {
      // Sign extension: shift the sign bit to the top, then back as a signed number.
      const auto shifted = static_cast<std::int64_t>(p << (64 - bits));
      return tags::AnyValue(shifted >> (64 - bits));
    }
    case NumberKind::kReal:
      if (t->size == 4) {
        return tags::AnyValue(
            static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(p))));
      }
      return tags::AnyValue(std::bit_cast<double>(p));
  }
  return base::Fail(UnknownType(word));
}

base::Result<std::vector<std::uint8_t>> Encode(std::string_view type, const tags::AnyValue& value) {
  const std::string word = base::AsciiLower(type);
  if (IsByteString(word)) {
    const std::string* text = value.Text();
    if (text == nullptr) return base::Fail("canopen: bytes are written as a hex string");
    auto bytes = ScanHex(*text);
    if (!bytes) return base::Fail(DoesNotFit(value, word));
    return std::move(*bytes);
  }
  if (IsText(word)) {
    const std::string text = tags::FormatValue(value);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  const NumberType* t = FindNumberType(word);
  if (t == nullptr) return base::Fail(UnknownType(word));
  const auto p = PatternOf(*t, value);
  if (!p) return base::Fail(DoesNotFit(value, word));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(t->size));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(*p >> (8 * i));
  return out;
}

}  // namespace tarveloquin::protocols::canopen
