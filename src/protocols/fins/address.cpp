#include "protocols/fins/address.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/text.hpp"

namespace tarveloquin::protocols::fins {
namespace {

struct FinsArea {
  std::string_view name;
  std::uint8_t wordCode, bitCode;
};

constexpr std::array<FinsArea, 6> kFinsAreas{{
    {"D", 0x82, 0x02},
    {"CIO", 0xB0, 0x30},
    {"W", 0xB1, 0x31},
    {"H", 0xB2, 0x32},
    {"A", 0xB3, 0x33},
    {"E", 0xA0, 0x00},
}};

// A decimal integer with an optional sign; nullopt when the text is not one. Digit runs too long
// for the type come back as a value above any limit.
std::optional<long long> FinsInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) v = std::numeric_limits<long long>::max();
  return negative ? -v : v;
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view input) {
  const std::string text = base::AsciiUpper(base::TrimSpace(input));
  std::string_view head = text;
  int bit = -1;
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    auto b = FinsInteger(std::string_view(text).substr(dot + 1));
    if (!b || *b < 0 || *b > 15) return base::Failf("fins: bad bit in {}", base::Quote(text));
    bit = static_cast<int>(*b);
    head = head.substr(0, dot);
  }
  std::size_t n = 0;
  while (n < head.size() && head[n] >= 'A' && head[n] <= 'Z') ++n;
  const std::string_view name = head.substr(0, n);
  const FinsArea* area = nullptr;
  for (const FinsArea& a : kFinsAreas) {
    if (a.name == name) area = &a;
  }
  if (!area) {
    return base::Failf("fins: unknown area {} (use D, CIO, W, H, A, E)", base::Quote(name));
  }
  if (n == head.size()) return base::Failf("fins: address {} missing number", base::Quote(head));
  auto word = FinsInteger(head.substr(n));
  if (!word || *word < 0) return base::Failf("fins: bad number in {}", base::Quote(head));
  if (*word > kMaxWord) {
    return base::Failf("fins: word number in {} must be 0-{}", base::Quote(head), kMaxWord);
  }
  if (bit >= 0 && area->bitCode == 0) {
    return base::Failf("fins: area {} does not support bit access", base::Quote(name));
  }
  return Address{.area = std::string(name),
                 .word = static_cast<int>(*word),
                 .bit = bit,
                 .wordCode = area->wordCode,
                 .bitCode = area->bitCode};
}

}  // namespace tarveloquin::protocols::fins
