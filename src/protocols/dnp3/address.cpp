#include "protocols/dnp3/address.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

bool IsDigitChar(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlphaChar(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsSpaceChar(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Takes a run of decimal digits from the front of `s`. Values past `limit` (a long run
// included) come back as limit + 1, so the caller's range check refuses them.
bool TakeNumber(std::string_view& s, long limit, long& out) {
  std::size_t n = 0;
  long v = 0;
  while (n < s.size() && IsDigitChar(s[n])) {
    if (v <= limit) v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  out = v > limit ? limit + 1 : v;
  s.remove_prefix(n);
  return true;
}

constexpr long kNumberCap = 1'000'000;  // far past every field; keeps the arithmetic small

struct PointClass {
  std::string_view letters;
  int group;
};
constexpr std::array<PointClass, 5> kPointClasses{{
    {"BI", 1},
    {"BO", 10},
    {"CO", 20},
    {"AI", 30},
    {"AO", 40},
}};

// "g30v5 idx0" and its spellings; false when the text is not of that form.
bool GroupVariationForm(std::string_view s, long& group, long& variation, long& index) {
  if (s.empty() || (s[0] != 'g' && s[0] != 'G')) return false;
  s.remove_prefix(1);
  if (!TakeNumber(s, kNumberCap, group)) return false;
  if (s.empty() || (s[0] != 'v' && s[0] != 'V')) return false;
  s.remove_prefix(1);
  if (!TakeNumber(s, kNumberCap, variation)) return false;
  while (!s.empty() && (IsSpaceChar(s[0]) || s[0] == ',')) s.remove_prefix(1);
  // The keyword, lower case only, is optional; each spelling is tried in turn.
  for (std::string_view word : {"idx", "index", "i", ""}) {
    std::string_view rest = s;
    if (!rest.starts_with(word)) continue;
    rest.remove_prefix(word.size());
    while (!rest.empty() && IsSpaceChar(rest[0])) rest.remove_prefix(1);
    long n = 0;
    if (TakeNumber(rest, kNumberCap, n) && rest.empty()) {
      index = n;
      return true;
    }
  }
  return false;
}

bool ColonForm(std::string_view s, long& group, long& variation, long& index) {
  if (!TakeNumber(s, kNumberCap, group) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!TakeNumber(s, kNumberCap, variation) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  return TakeNumber(s, kNumberCap, index) && s.empty();
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  long group = 0;
  long variation = 0;
  long index = 0;
  if (s.size() > 2 && IsAlphaChar(s[0]) && IsAlphaChar(s[1])) {
    std::string_view digits = s.substr(2);
    long n = 0;
    if (TakeNumber(digits, kNumberCap, n) && digits.empty()) {
      const std::string upper{static_cast<char>(std::toupper(static_cast<unsigned char>(s[0]))),
                              static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])))};
      const PointClass* found = nullptr;
      for (const PointClass& c : kPointClasses) {
        if (c.letters == upper) found = &c;
      }
      if (found == nullptr) {
        return base::Failf("{}: unknown point class {} (use AI, AO, BI, BO or CO)", text,
                           base::Quote(s.substr(0, 2)));
      }
      group = found->group;
      index = n;
    } else if (!GroupVariationForm(s, group, variation, index)) {
      return base::Failf("{}: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)", text);
    }
  } else if (!GroupVariationForm(s, group, variation, index) &&
             !ColonForm(s, group, variation, index)) {
    return base::Failf("{}: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)", text);
  }
  if (group > 255 || variation > 255 || index > 65535) {
    return base::Failf("{}: group and variation must be 0-255 and the index 0-65535", text);
  }
  return Ref{.group = static_cast<int>(group),
             .variation = static_cast<int>(variation),
             .index = static_cast<int>(index)};
}

}  // namespace tarveloquin::protocols::dnp3
