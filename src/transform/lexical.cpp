#include "transform/lexical.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace tarveloquin::transform::detail {

namespace {

bool EqualAsciiFold(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one point and at least one digit, then an optional exponent with digits.
bool IsDecimal(std::string_view s) {
  std::size_t i = 0;
  int digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (IsAsciiDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsAsciiDigit(s[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<double> ReadFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualAsciiFold(s, "inf") || EqualAsciiFold(s, "infinity")) return negative ? -kInf : kInf;
  if (EqualAsciiFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!IsDecimal(s)) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range; only overflow is refused. strtod gives the
    // nearest value of an underflow (the text holds only digits, a point and an exponent here).
    std::string copy(s);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::nullopt;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    base::Rune r = base::DecodeRune(text);
    if (!r.valid) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    base::AppendUtf8(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code))));
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace tarveloquin::transform::detail
