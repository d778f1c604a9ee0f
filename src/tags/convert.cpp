#include "tags/convert.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::tags {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithFold(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Length of the digits (with at most one point) at the start of `s` and how many digits it held.
std::size_t ScanMantissa(std::string_view s, bool hex, int& digits) {
  std::size_t i = 0;
  bool point = false;
  digits = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? base::HexDigit(c) >= 0 : IsDigit(c)) {
      ++digits;
    } else {
      break;
    }
  }
  return i;
}

// Length of an exponent ("e-5", "p+4") at the start of `s`, or 0 when there is none.
std::size_t ScanExponent(std::string_view s, char marker) {
  if (s.empty() || (s[0] != marker && s[0] != marker - 'a' + 'A')) return 0;
  std::size_t i = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t first = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i == first ? 0 : i;
}

// Converts the well-formed number text `s` (no sign, no "0x").
std::optional<double> Convert(std::string_view s, std::chars_format format, bool negative,
                              bool hex) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, format);
  if (ec == std::errc::result_out_of_range) {
    // Tell an underflow (which reads as zero or a tiny number) from an overflow (no view).
    std::string copy = hex ? "0x" + std::string(s) : std::string(s);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

}  // namespace

std::optional<double> ParseLeadingNumber(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  bool negative = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (StartsWithFold(s, "inf")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (StartsWithFold(s, "nan")) {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Hexadecimal only with its power-of-two exponent: 0x1p4, 0x1.8P-1.
    std::string_view body = s.substr(2);
    int digits = 0;
    std::size_t n = ScanMantissa(body, true, digits);
    if (digits == 0) return std::nullopt;
    std::size_t e = ScanExponent(body.substr(n), 'p');
    if (e == 0) return std::nullopt;
    return Convert(body.substr(0, n + e), std::chars_format::hex, negative, true);
  }
  int digits = 0;
  std::size_t n = ScanMantissa(s, false, digits);
  if (digits == 0) return std::nullopt;
  n += ScanExponent(s.substr(n), 'e');
  return Convert(s.substr(0, n), std::chars_format::general, negative, false);
}

std::optional<bool> AsBool(const AnyValue& value) {
  switch (value.GetKind()) {
    case AnyValue::Kind::kBool:
      return *value.Bool();
    case AnyValue::Kind::kDouble:
      return *value.Double() != 0;
    case AnyValue::Kind::kInt:
      return *value.Int() != 0;
    case AnyValue::Kind::kUint:
      return *value.Uint() != 0;
    case AnyValue::Kind::kText: {
      std::string word = base::AsciiLower(base::TrimSpace(*value.Text()));
      if (word == "1" || word == "on" || word == "true") return true;
      if (word == "0" || word == "off" || word == "false") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> AsNumber(const AnyValue& value) {
  switch (value.GetKind()) {
    case AnyValue::Kind::kDouble:
      return *value.Double();
    case AnyValue::Kind::kInt:
      return static_cast<double>(*value.Int());
    case AnyValue::Kind::kUint:
      return static_cast<double>(*value.Uint());
    case AnyValue::Kind::kBool:
      return *value.Bool() ? 1.0 : 0.0;
    case AnyValue::Kind::kText:
      return ParseLeadingNumber(*value.Text());
    default:
      return std::nullopt;
  }
}

}  // namespace tarveloquin::tags
