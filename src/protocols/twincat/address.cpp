#include "protocols/twincat/address.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign and leading zeros, 0-255.
bool NetIdPart(std::string_view part, std::uint8_t& out) {
  part = base::TrimSpace(part);
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return false;
  unsigned value = 0;
  for (char c : part) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  if (negative && value != 0) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One identifier with its indices at `i`; false when the text there is not one.
bool SymbolSegment(std::string_view s, std::size_t& i) {
  if (i >= s.size() || !IsIdentStart(s[i])) return false;
  ++i;
  while (i < s.size() && (IsIdentStart(s[i]) || IsDigit(s[i]))) ++i;
  while (i < s.size() && s[i] == '[') {
    ++i;
    const std::size_t digits = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == digits || i >= s.size() || s[i] != ']') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool NetID::IsZero() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string NetID::ToString() const {
  return fmt::format("{}.{}.{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

base::Result<NetID> ParseNetID(std::string_view text) {
  const auto parts = SplitDots(base::TrimSpace(text));
  if (parts.size() != 6) {
    return base::Fail(
        fmt::format("twincat: AMS Net Id {} must have six dotted parts, e.g. \"192.168.1.10.1.1\"",
                    base::Quote(text)));
  }
  NetID id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!NetIdPart(parts[i], id.bytes[i])) {
      return base::Fail(
          fmt::format("twincat: AMS Net Id part {} of {} must be 0-255", i + 1, base::Quote(text)));
    }
  }
  return id;
}

base::Result<NetID> NetIDFromIP(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (SplitDots(trimmed).size() != 4) return base::Fail("twincat: not an IPv4 address");
  return ParseNetID(fmt::format("{}.1.1", trimmed));
}

base::Result<std::string> ParseSymbol(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail("empty TwinCAT variable name");
  std::size_t i = 0;
  bool ok = SymbolSegment(s, i);
  while (ok && i < s.size()) {
    ok = s[i] == '.';
    ++i;
    ok = ok && SymbolSegment(s, i);
  }
  if (!ok) {
    return base::Fail(
        fmt::format("{}: not an ADS variable path (try MAIN.fSpeed or GVL.Counter)", text));
  }
  return std::string(s);
}

}  // namespace tarveloquin::protocols::twincat
