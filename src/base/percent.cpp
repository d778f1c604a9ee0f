#include "base/percent.hpp"

#include "base/text.hpp"

namespace tarveloquin::base {

namespace {

enum class PercentRule { kPath, kQuery };

// Nothing only for a malformed escape under kQuery.
std::optional<std::string> DecodePercent(std::string_view text, PercentRule rule) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '+' && rule == PercentRule::kQuery) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (rule == PercentRule::kQuery) return std::nullopt;
      out += c;
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string PercentDecodePath(std::string_view text) {
  return *DecodePercent(text, PercentRule::kPath);
}

std::optional<std::string> PercentDecodeQuery(std::string_view text) {
  return DecodePercent(text, PercentRule::kQuery);
}

}  // namespace tarveloquin::base
