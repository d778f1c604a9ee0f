#include "protocols/iolink/field.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

// The width in bits of each number type word; 0 when the word has none.
int TypeBits(std::string_view t) {
  struct Row {
    std::string_view word;
    int bits;
  };
  static constexpr Row kRows[] = {{"bool", 1},   {"uint8", 8},    {"int8", 8},    {"uint16", 16},
                                  {"int16", 16}, {"uint32", 32},  {"int32", 32},  {"uint64", 64},
                                  {"int64", 64}, {"float32", 32}, {"float64", 64}};
  for (const Row& row : kRows) {
    if (row.word == t) return row.bits;
  }
  return 0;
}

bool IsTextType(std::string_view t) { return t == "string" || t == "hex" || t == "bytes"; }
bool IsSigned(std::string_view t) { return t.starts_with("int"); }
bool Scaled(const Field& f) { return (f.scale != 0 && f.scale != 1) || f.offset != 0; }

// Bit b of the image, numbered from the least significant bit of the last byte.
std::uint8_t& ByteOfBit(std::span<std::uint8_t> data, int b) {
  return data[data.size() - 1 - static_cast<std::size_t>(b / 8)];
}

// The messages count in 64 bits: a field near the top of int's range must not wrap.
base::Error BitsOutside(int offset, int width, std::size_t size) {
  return base::Errorf("iolink: bits {}..{} are outside the {} bytes of data", offset,
                      std::int64_t{offset} + width - 1, size);
}

base::Error BytesOutside(int first, int count, std::size_t size) {
  return base::Errorf("iolink: bytes {}..{} are outside the {} bytes of data", first,
                      std::int64_t{first} + count - 1, size);
}

// A double rounded to 12 significant decimal digits.
double Round12(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.12g", v);
  return std::strtod(text, nullptr);
}

// A text that reads whole as a number.
std::optional<double> NumberText(const std::string& s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// The bytes of a hex text, up to the first pair that does not scan.
std::vector<std::uint8_t> ScanHex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = base::HexDigit(s[i]);
    int lo = base::HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

base::Error DoesNotFit(const tags::AnyValue& value, std::string_view t) {
  return base::Errorf("iolink: {} does not fit a {} field", tags::FormatValue(value), t);
}

base::Result<std::vector<std::uint8_t>> TextBytes(const tags::AnyValue& value, std::string_view t) {
  if (const std::string* s = value.Text()) {
    if (t == "string") return std::vector<std::uint8_t>(s->begin(), s->end());
    return ScanHex(*s);
  }
  const base::Json* list = value.Structured();
  if (list == nullptr || !list->is_array()) {
    return base::Failf("iolink: a {} field takes a string", t);
  }
  std::vector<std::uint8_t> out;
  for (const base::Json& item : *list) {
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
        item.get<std::int64_t>() > 255) {
      return base::Fail(DoesNotFit(value, t));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return out;
}

}  // namespace

double ToFloat(const tags::AnyValue& value) {
  if (const bool* b = value.Bool()) return *b ? 1 : 0;
  if (const std::int64_t* i = value.Int()) return static_cast<double>(*i);
  if (const std::uint64_t* u = value.Uint()) return static_cast<double>(*u);
  if (const double* d = value.Double()) return *d;
  return 0;
}

base::Result<tags::AnyValue> Field::Decode(std::span<const std::uint8_t> data) const {
  std::string t = base::AsciiLower(type);
  if (t.empty()) t = bitOffset ? "uint" : "uint16";
  const std::size_t size = data.size();

  if (IsTextType(t)) {
    if (byte < 0 || static_cast<std::size_t>(byte) > size) {
      return base::Failf("iolink: byte {} is past the {} bytes of data", byte, size);
    }
    std::size_t end = size;
    if (length > 0 && static_cast<std::size_t>(byte) + static_cast<std::size_t>(length) < end) {
      end = static_cast<std::size_t>(byte) + static_cast<std::size_t>(length);
    }
    auto bytes = data.subspan(static_cast<std::size_t>(byte), end - static_cast<std::size_t>(byte));
    if (t != "string") return tags::AnyValue(crypto::HexLower(bytes));
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
    return tags::AnyValue(std::move(text));
  }

  int w = 0;
  std::uint64_t raw = 0;
  if (bitOffset) {
    w = bitLength > 0 ? bitLength : TypeBits(t);
    if (w == 0) return base::Fail("iolink: a bit field needs a bitLength");
    const int off = *bitOffset;
    if (w > 64 || off < 0 ||
        static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(w) > 8 * size) {
      return base::Fail(BitsOutside(off, w, size));
    }
    for (int b = off + w - 1; b >= off; --b) {
      const std::uint8_t octet = data[size - 1 - static_cast<std::size_t>(b / 8)];
      raw = (raw << 1) | ((octet >> (b % 8)) & 1U);
    }
  } else {
    w = TypeBits(t);
    if (w == 0) return base::Failf("iolink: unknown type {}", base::Quote(type));
    const int n = (w + 7) / 8;
    if (byte < 0 || static_cast<std::size_t>(byte) + static_cast<std::size_t>(n) > size) {
      return base::Fail(BytesOutside(byte, n, size));
    }
    for (int i = 0; i < n; ++i) raw = (raw << 8) | data[static_cast<std::size_t>(byte + i)];
    if (t == "bool") raw &= 1;
  }

  if (t == "bool") return tags::AnyValue(raw != 0);
  if (t == "float32") {
    return tags::AnyValue(
        static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
  }
  if (t == "float64") return tags::AnyValue(std::bit_cast<double>(raw));

  const bool sign = IsSigned(t);
  // A signed field's raw bits, sign-extended from bit w - 1. The integer stays exact: taken through
  // a double, the largest int64 values would round up past the top of the range.
  const std::int64_t whole = static_cast<std::int64_t>(raw << (64 - w)) >> (64 - w);
  if (!Scaled(*this)) {
    if (sign) return tags::AnyValue(whole);
    return tags::AnyValue(raw);
  }
  double v = sign ? static_cast<double>(whole) : static_cast<double>(raw);
  if (scale != 0 && scale != 1) v *= scale;
  return tags::AnyValue(Round12(v + offset));
}

base::Result<std::vector<std::uint8_t>> Field::Encode(std::vector<std::uint8_t> data,
                                                      const tags::AnyValue& value) const {
  std::string t = base::AsciiLower(type);
  if (t.empty()) t = "uint16";

  if (IsTextType(t)) {
    auto bytes = TextBytes(value, t);
    if (!bytes) return base::Fail(bytes.error());
    if (byte < 0) return base::Fail(BytesOutside(byte, 1, data.size()));
    if (length > 0) bytes->resize(static_cast<std::size_t>(length), 0);
    const std::size_t start = static_cast<std::size_t>(byte);
    if (data.size() < start + bytes->size()) data.resize(start + bytes->size(), 0);
    std::copy(bytes->begin(), bytes->end(), data.begin() + static_cast<std::ptrdiff_t>(start));
    return data;
  }

  double x = ToFloat(value);
  if (const std::string* s = value.Text()) {
    auto parsed = NumberText(*s);
    if (!parsed) return base::Fail(DoesNotFit(value, t));
    x = *parsed;
  } else if (value.IsNull() || value.Structured() != nullptr) {
    return base::Fail(DoesNotFit(value, t));
  }
  if (std::isnan(x)) return base::Fail(DoesNotFit(value, t));
  if (Scaled(*this)) x = (x - offset) / (scale == 0 ? 1 : scale);

  const int w = bitOffset && bitLength > 0 ? bitLength : TypeBits(t);
  std::uint64_t p = 0;
  if (t == "float32") {
    p = std::bit_cast<std::uint32_t>(static_cast<float>(x));
  } else if (t == "float64") {
    p = std::bit_cast<std::uint64_t>(x);
  } else if (t == "bool") {
    const bool* b = value.Bool();
    p = (b != nullptr ? *b : x != 0) ? 1 : 0;
  } else {
    // Whole numbers only within the field's width, so a write is never cut.
    const double r = std::round(x);
    const int bits = w > 0 ? std::min(w, 64) : 64;
    const bool sign = IsSigned(t);
    const double low = sign ? -std::ldexp(1.0, bits - 1) : 0;
    const double high = sign ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits);
    if (!std::isfinite(r) || r < low || r >= high) return base::Fail(DoesNotFit(value, t));
    p = r < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(r))
              : static_cast<std::uint64_t>(r);
  }

  if (bitOffset) {
    const int off = *bitOffset;
    if (w <= 0 || off < 0 ||
        static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(w) > 8 * data.size()) {
      return base::Fail(BitsOutside(off, w, data.size()));
    }
    for (int i = 0; i < w; ++i) {
      std::uint8_t& octet = ByteOfBit(data, off + i);
      const std::uint8_t mask = static_cast<std::uint8_t>(1U << ((off + i) % 8));
      const bool set = i < 64 && ((p >> i) & 1U) != 0;
      octet =
          set ? static_cast<std::uint8_t>(octet | mask) : static_cast<std::uint8_t>(octet & ~mask);
    }
    return data;
  }

  if (w == 0) return base::Failf("iolink: unknown type {}", base::Quote(type));
  const int n = (w + 7) / 8;
  if (byte < 0) return base::Fail(BytesOutside(byte, n, data.size()));
  const std::size_t start = static_cast<std::size_t>(byte);
  if (data.size() < start + static_cast<std::size_t>(n))
    data.resize(start + static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    data[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(p >> (8 * (n - 1 - i)));
  }
  return data;
}

}  // namespace tarveloquin::protocols::iolink
