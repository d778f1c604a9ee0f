#include "protocols/directnet/address.hpp"

#include <cctype>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::directnet {

base::Result<int> VAddress(std::string_view text) {
  std::string rest(base::TrimSpace(text));
  for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!rest.empty() && rest[0] == 'V') rest.erase(0, 1);
  if (rest.empty()) return base::Fail("directnet: empty V-memory address");
  std::string_view digits = rest;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  const auto notOctal = [&] {
    return base::Failf("directnet: {} is not a valid octal V-memory address", base::Quote(text));
  };
  if (digits.empty()) return notOctal();
  long long value = 0;
  bool tooBig = false;
  for (char c : digits) {
    if (c < '0' || c > '7') return notOctal();
    if (!tooBig) value = value * 8 + (c - '0');
    if (value > kMaxReference) tooBig = true;
  }
  // The reference address (value + 1) must fit the header's 16 bits.
  if (tooBig || (negative && value != 0) || value + 1 > kMaxReference) {
    return base::Failf(
        "directnet: {} is outside V0-V177776: the frame carries a 16-bit reference address",
        base::Quote(text));
  }
  return static_cast<int>(value) + 1;
}

}  // namespace tarveloquin::protocols::directnet
