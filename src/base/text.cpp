#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/json_append.hpp"

namespace tarveloquin::base {
namespace {

// Decimal digits of a finite, non-zero magnitude: value = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;  // no leading or trailing zeros
  int dp = 0;
};

// Splits the output of to_chars in scientific form ("1.2345e+06") into digits and point position.
Digits SplitScientific(std::string_view s) {
  Digits out;
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

Digits ShortestDigits(double mag, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  }
  return SplitScientific(std::string_view(buf, r.ptr - buf));
}

// Digits rounded to `n` significant digits (n >= 1), trailing zeros removed.
Digits RoundedDigits(double mag, int n, int bits) {
  char buf[512];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag), std::chars_format::scientific,
                      n - 1);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific, n - 1);
  }
  return SplitScientific(std::string_view(buf, r.ptr - buf));
}

// %e: d.dddde±XX with `prec` digits after the point.
void AppendE(std::string& out, const Digits& digs, int prec, bool zero) {
  out.push_back(zero ? '0' : digs.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(digs.d.size()), prec + 1);
    if (i < m) {
      out.append(digs.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out.push_back('0');
  }
  out.push_back('e');
  int exp = zero ? 0 : digs.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

// %f with `prec` digits after the point.
void AppendF(std::string& out, const Digits& digs, int prec, bool zero) {
  int nd = zero ? 0 : static_cast<int>(digs.d.size());
  int dp = zero ? 0 : digs.dp;
  if (dp > 0) {
    int m = std::min(nd, dp);
    out.append(digs.d, 0, m);
    for (; m < dp; m++) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = dp + i - 1;
      char ch = '0';
      if (j >= 0 && j < nd) ch = digs.d[j];
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string FormatFloat(double value, char format, int precision, int bits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  bool neg = std::signbit(value);
  double mag = std::fabs(value);
  if (bits == 32) mag = static_cast<float>(mag);
  bool zero = mag == 0;
  if (neg) out.push_back('-');

  bool shortest = precision < 0;
  Digits digs;
  if (format == 'f' && !shortest) {
    // Fixed with a precision: to_chars rounds correctly on its own.
    char buf[512];
    std::to_chars_result r =
        bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag),
                                   std::chars_format::fixed, precision)
                   : std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed, precision);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return out;
    }
  }
  if (!zero) {
    if (shortest) {
      digs = ShortestDigits(mag, bits);
    } else if (format == 'e') {
      digs = RoundedDigits(mag, precision + 1, bits);
    } else {  // 'g'
      digs = RoundedDigits(mag, precision == 0 ? 1 : precision, bits);
    }
  } else {
    digs.d = "0";
    digs.dp = 1;
  }
  int nd = zero ? 1 : static_cast<int>(digs.d.size());

  switch (format) {
    case 'e': {
      int prec = shortest ? nd - 1 : precision;
      AppendE(out, digs, prec, zero);
      return out;
    }
    case 'f': {
      int prec = std::max(nd - digs.dp, 0);
      AppendF(out, digs, prec, zero);
      return out;
    }
    default: {  // 'g'
      int prec = shortest ? nd : (precision == 0 ? 1 : precision);
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (zero) exp = 0;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        AppendE(out, digs, prec - 1, zero);
        return out;
      }
      if (prec > digs.dp) prec = nd;
      AppendF(out, digs, std::max(prec - digs.dp, 0), zero);
      return out;
    }
  }
}

std::string FormatJsonNumber(double value) {
  std::string out;
  AppendJsonNumber(out, value);
  return out;
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += FormatFloat(value, 'f', -1);  // the caller's to refuse
    return;
  }
  double mag = std::fabs(value);
  if (mag == 0) {
    out.push_back('0');
    return;
  }
  // The shortest digits that read back, from the exponent form; written out in full between 1e-6
  // and 1e21, with zeros after the digits where the number is larger than they reach.
  char buf[64];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (value < 0) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char expDigits[8];
    std::to_chars_result er =
        std::to_chars(expDigits, expDigits + sizeof expDigits, exp < 0 ? -exp : exp);
    out.append(expDigits, er.ptr);
    return;
  }
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view d(digits, n);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(d);
  } else if (static_cast<std::size_t>(exp) + 1 >= n) {
    out.append(d);
    out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(exp) + 1));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(exp) + 1));
  }
}

Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {0xFFFD, 0, false};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(std::min<std::size_t>(text.size(), 4)), &cp);
  if (n <= 0 || cp < 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

void AppendUtf8(std::string& out, char32_t code) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), buf);
  if (n <= 0) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).length);
    n++;
  }
  return n;
}

namespace {

bool IsPrintable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// What a log or audit line shows as an escape beyond the C0 controls and DEL: the C1 controls,
// the line and paragraph separators that some readers break lines at, and every bidirectional
// format character (the Arabic letter mark, the direction marks, embeddings, overrides and
// isolates), which make a reader show the text around them in another order than it was written.
// The joiners stay: emoji and several scripts are written with them.
constexpr std::array<std::pair<char32_t, char32_t>, 6> kEscapedRanges = {{
    {0x80, 0x9f},      // C1 controls
    {0x61c, 0x61c},    // Arabic letter mark
    {0x200e, 0x200f},  // left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202a, 0x202e},  // embeddings and overrides
    {0x2066, 0x2069},  // isolates
}};

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // What the character at `i` becomes: nothing to escape (0), or its escape, with the bytes it
  // takes.
  struct Escape {
    std::size_t length = 0;  // the bytes it takes; 0 for one byte kept as it is
    char kind = 0;           // 'n', 'r', 't', 'x' (one byte), 'u' (a code point)
    char32_t code = 0;
  };
  auto escapeAt = [&](std::size_t i) -> Escape {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) return {};
    if (b == '\n') return {1, 'n'};
    if (b == '\r') return {1, 'r'};
    if (b == '\t') return {1, 't'};
    if (b < 0x80) return {1, 'x', b};
    Rune r = DecodeRune(text.substr(i));
    if (!r.valid) return {1, 'x', b};  // not UTF-8: the byte, as \xNN
    if (std::any_of(kEscapedRanges.begin(), kEscapedRanges.end(), [&](const auto& range) {
          return r.code >= range.first && r.code <= range.second;
        })) {
      return {r.length, 'u', r.code};
    }
    return {r.length, 0};
  };
  std::size_t i = 0;
  while (i < text.size()) {
    Escape e = escapeAt(i);
    if (e.kind != 0) break;
    i += e.length == 0 ? 1 : e.length;
  }
  if (i == text.size()) return std::string(text);  // the usual case: nothing to escape
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    Escape e = escapeAt(i);
    switch (e.kind) {
      case 0:
        if (e.length == 0) e.length = 1;
        out.append(text.substr(i, e.length));
        break;
      case 'n':
      case 'r':
      case 't':
        out.push_back('\\');
        out.push_back(e.kind);
        break;
      case 'x':
        out += "\\x";
        out.push_back(kHex[(e.code >> 4) & 15]);
        out.push_back(kHex[e.code & 15]);
        break;
      default:
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(e.code >> shift) & 15]);
        break;
    }
    i += e.length;
  }
  return out;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid) {
      auto b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      text.remove_prefix(1);
      continue;
    }
    char32_t c = r.code;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80 && c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80 && IsPrintable(c)) {
      out.append(text.substr(0, r.length));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(c >> 4) & 15]);
            out.push_back(kHex[c & 15]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(c >> s) & 15]);
          } else {
            out += "\\U";
            for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(c >> s) & 15]);
          }
      }
    }
    text.remove_prefix(r.length);
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction of v/10^prec (".125") at the end of buf, dropping trailing zeros and the
// point when nothing is left. Returns the integer part.
std::uint64_t AppendFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendIntRev(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;  // built back to front
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 MICRO SIGN, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFrac(rev, u, prec);
    AppendIntRev(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFrac(rev, u, 9);
    AppendIntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntRev(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string HexSpaced(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid || !IsSpace(r.code)) break;
    text.remove_prefix(r.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && start + 4 > text.size() &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      start--;
    }
    Rune r = DecodeRune(text.substr(start));
    if (!r.valid || r.length != text.size() - start || !IsSpace(r.code)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

namespace {
char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto cp = static_cast<utf8proc_int32_t>(c);
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(cp)));
}
}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (!r.valid) {
      out.push_back(text[0]);
    } else {
      AppendUtf8(out, SimpleFold(r.code));
    }
    text.remove_prefix(r.length);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    if (!ra.valid || !rb.valid) {
      if (ra.valid != rb.valid || a[0] != b[0]) return false;
    } else if (ra.code != rb.code && SimpleFold(ra.code) != SimpleFold(rb.code)) {
      return false;
    }
    a.remove_prefix(ra.length);
    b.remove_prefix(rb.length);
  }
  return a.empty() && b.empty();
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return text.substr(0, end);
}

}  // namespace tarveloquin::base
