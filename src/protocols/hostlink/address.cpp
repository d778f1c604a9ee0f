#include "protocols/hostlink/address.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

struct HostLinkArea {
  std::string_view name, read, write;
};

// W goes through the CIO codes: W n and CIO n are the same controller word.
constexpr std::array<HostLinkArea, 5> kHostLinkAreas{{
    {"D", "RD", "WD"},
    {"CIO", "RR", "WR"},
    {"H", "RH", "WH"},
    {"A", "RJ", "WJ"},
    {"W", "RR", "WR"},
}};

const HostLinkArea* FindHostLinkArea(std::string_view name) {
  for (const HostLinkArea& a : kHostLinkAreas) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::string_view ReadCode(std::string_view area) {
  const HostLinkArea* a = FindHostLinkArea(area);
  return a ? a->read : std::string_view();
}

std::string_view WriteCode(std::string_view area) {
  const HostLinkArea* a = FindHostLinkArea(area);
  return a ? a->write : std::string_view();
}

base::Result<Address> ParseAddress(std::string_view input) {
  const std::string text = base::AsciiUpper(base::TrimSpace(input));
  std::size_t n = 0;
  while (n < text.size() && text[n] >= 'A' && text[n] <= 'Z') ++n;
  const std::string area = text.substr(0, n);
  if (!FindHostLinkArea(area)) {
    return base::Failf("hostlink: unknown area {} (use D, CIO, H, A, W)", base::Quote(area));
  }
  if (n == text.size())
    return base::Failf("hostlink: address {} missing number", base::Quote(text));
  std::string_view digits = std::string_view(text).substr(n);
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok || (negative && digits.find_first_not_of('0') != std::string_view::npos)) {
    return base::Failf("hostlink: bad number in {}", base::Quote(text));
  }
  long long word = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), word);
  if (ec != std::errc() || word > kMaxWord) {
    return base::Failf("hostlink: word number in {} must be 0-{}", base::Quote(text), kMaxWord);
  }
  return Address{.area = area, .word = static_cast<int>(word)};
}

}  // namespace tarveloquin::protocols::hostlink
