#include "protocols/abcip/address.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/text.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The grammar's pieces, each advancing `at` past what it took; false when the text does not fit.
bool TakeIdent(std::string_view s, std::size_t& at) {
  if (at >= s.size() || !IsIdentStart(s[at])) return false;
  while (at < s.size() && IsIdentChar(s[at])) ++at;
  return true;
}

enum class Groups { kFit, kNotAName, kIndexTooLarge };

// Any number of "[digits]" groups; an index must fit the 32-bit element segment.
Groups TakeIndexGroups(std::string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == '[') {
    const std::size_t first = ++at;
    while (at < s.size() && IsDigit(s[at])) ++at;
    if (at == first || at >= s.size() || s[at] != ']') return Groups::kNotAName;
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(s.data() + first, s.data() + at, index);
    if (ec != std::errc() || end != s.data() + at) return Groups::kIndexTooLarge;
    ++at;
  }
  return Groups::kFit;
}

Groups TakeMember(std::string_view s, std::size_t& at) {
  if (!TakeIdent(s, at)) return Groups::kNotAName;
  return TakeIndexGroups(s, at);
}

// An index piece: an optional sign and decimal digits, not negative, within 32 bits.
std::optional<std::uint32_t> IndexOf(std::string_view piece) {
  std::string_view digits = base::TrimSpace(piece);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void AppendSymbol(Bytes& out, std::string_view name) {
  out.push_back(0x91);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  if (name.size() % 2 == 1) out.push_back(0x00);
}

void AppendElement(Bytes& out, std::uint32_t i) {
  if (i < 256) {
    out.insert(out.end(), {0x28, static_cast<std::uint8_t>(i)});
  } else if (i < 65536) {
    out.insert(out.end(),
               {0x29, 0x00, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  } else {
    out.insert(out.end(),
               {0x2A, 0x00, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)});
  }
}

}  // namespace

base::Result<std::string> ParseAddr(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail("empty Allen-Bradley tag name");
  if (s.size() > kMaxNameBytes) return base::Failf("{}: tag name is too long", text);
  auto notAName = [&] {
    return base::Failf(
        "{}: not a ControlLogix tag name (try MotorSpeed, Recipe[3], Motor.Speed or "
        "Program:MainProgram.Count)",
        text);
  };
  std::size_t at = 0;
  if (s.starts_with("Program:")) {
    at = 8;
    if (!TakeIdent(s, at) || at >= s.size() || s[at] != '.') return notAName();
    ++at;
  }
  Groups g = TakeMember(s, at);
  while (g == Groups::kFit && at < s.size()) {
    if (s[at] != '.') return notAName();
    ++at;
    g = TakeMember(s, at);
  }
  if (g == Groups::kIndexTooLarge) return base::Failf("{}: array index must be 0-4294967295", text);
  if (g != Groups::kFit) return notAName();
  return std::string(s);
}

base::Result<Element> SplitElement(std::string_view part) {
  const std::size_t open = part.find('[');
  if (open == std::string_view::npos) return Element{.name = std::string(part)};
  if (!part.ends_with(']'))
    return base::Failf("controllogix: malformed array index in {}", base::Quote(part));
  Element e{.name = std::string(part.substr(0, open))};
  std::string_view rest = part.substr(open);
  while (!rest.empty()) {
    const std::size_t close = rest.find(']');
    if (rest[0] != '[' || close == std::string_view::npos)
      return base::Failf("controllogix: malformed array index in {}", base::Quote(part));
    std::string_view group = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    for (;;) {
      const std::size_t comma = group.find(',');
      const std::string_view piece = group.substr(0, comma);
      auto index = IndexOf(piece);
      if (!index) return base::Failf("controllogix: bad array index {}", base::Quote(piece));
      e.indices.push_back(*index);
      if (comma == std::string_view::npos) break;
      group.remove_prefix(comma + 1);
    }
  }
  return e;
}

base::Result<Bytes> EncodeTagPath(std::string_view name) {
  if (name.empty()) return base::Fail("controllogix: empty tag name");
  Bytes out;
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    auto element = SplitElement(part);
    if (!element) return base::Fail(std::move(element.error()));
    if (element->name.empty())
      return base::Failf("controllogix: malformed tag {}", base::Quote(name));
    if (element->name.size() > kMaxNameBytes)
      return base::Failf("controllogix: tag segment {} too long", base::Quote(element->name));
    AppendSymbol(out, element->name);
    for (std::uint32_t i : element->indices) AppendElement(out, i);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace tarveloquin::protocols::abcip
