#include "protocols/mbus/address.hpp"

#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Letters A-Z and a-z, blanks, hyphens and underscores, with at least one letter.
bool QuantityLike(std::string_view s) {
  bool letter = false;
  for (char c : s) {
    const bool isLetter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!isLetter && c != ' ' && c != '-' && c != '_') return false;
    letter = letter || isLetter;
  }
  return letter;
}

}  // namespace

base::Result<Selector> ParseSelector(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail("mbus: no record, e.g. record=0 or energy");
  if (HasPrefixFold(s, "record=")) {
    std::string_view digits = base::TrimSpace(s.substr(7));
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) {
      return base::Failf("mbus: {} is not a record number, e.g. record=0", base::Quote(text));
    }
    return Selector{.index = n};
  }
  if (HasPrefixFold(s, "primary=") || HasPrefixFold(s, "secondary=")) {
    return base::Failf(
        "mbus: {} addresses the meter, not a record in it; set the primary address on the device "
        "and use record=0 or a quantity here",
        base::Quote(text));
  }
  if (!QuantityLike(s)) {
    return base::Failf(
        "mbus: {} is neither record=N nor a quantity name such as energy, volume or power",
        base::Quote(text));
  }
  return Selector{.quantity = std::string(s)};
}

}  // namespace tarveloquin::protocols::mbus
