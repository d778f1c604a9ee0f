#include "protocols/gesrtp/address.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

struct AreaEntry {
  std::string_view name;
  MemType type;
};

// The word memories' selectors, and the byte-mode selectors of the discrete memories.
constexpr std::array<AreaEntry, 5> kSrtpAreas = {{
    {"R", {0x08, false}},
    {"AI", {0x0A, false}},
    {"AQ", {0x0C, false}},
    {"I", {0x10, true}},
    {"Q", {0x12, true}},
}};

bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
  std::string s = base::AsciiUpper(base::TrimSpace(text));
  if (!s.empty() && s.front() == '%') s.erase(0, 1);
  std::size_t letters = 0;
  while (letters < s.size() && IsUpperLetter(s[letters])) ++letters;
  const std::string area = s.substr(0, letters);
  const AreaEntry* entry = nullptr;
  for (const AreaEntry& e : kSrtpAreas) {
    if (e.name == area) entry = &e;
  }
  if (entry == nullptr) {
    return base::Failf("gesrtp: unknown memory type {} (use R, AI, AQ, I, Q)", base::Quote(area));
  }
  const std::string_view rest = std::string_view(s).substr(letters);
  if (rest.empty()) return base::Failf("gesrtp: address {} missing number", base::Quote(s));
  std::int64_t num = 0;
  bool tooLarge = false;
  for (char c : rest) {
    if (!IsDigit(c)) {
      return base::Failf("gesrtp: bad number in {} (GE addresses are 1-based)", base::Quote(s));
    }
    if (!tooLarge) num = num * 10 + (c - '0');
    if (num > kMaxNumber) tooLarge = true;
  }
  if (tooLarge) return base::Failf("gesrtp: {}: number must be 1-{}", s, kMaxNumber);
  if (num < 1) {
    return base::Failf("gesrtp: bad number in {} (GE addresses are 1-based)", base::Quote(s));
  }
  return Address{.area = area, .num = num, .m = entry->type};
}

bool IsPointType(std::string_view dataType) {
  const std::string name = base::AsciiLower(base::TrimSpace(dataType));
  return name == "bool" || name == "boolean" || name == "bit";
}

base::Result<Item> ItemOf(std::string_view path, std::string_view dataType, int bytes) {
  auto a = ParseAddress(path);
  if (!a) return base::Fail(std::move(a.error()));
  const bool point = IsPointType(dataType);
  Item item{.addr = std::move(*a), .bytes = bytes};
  if (item.addr.IsBit()) {
    item.point = point;
    if (!point && (item.addr.num - 1) % 8 != 0) {
      return base::Failf(
          "gesrtp: {}{} does not start an octet; a {} tag on {} starts at 1, 9, 17 and so on "
          "(or make it a bool)",
          item.addr.area, item.addr.num, base::TrimSpace(dataType), item.addr.area);
    }
  }
  return item;
}

}  // namespace tarveloquin::protocols::gesrtp
