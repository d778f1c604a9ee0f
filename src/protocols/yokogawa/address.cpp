#include "protocols/yokogawa/address.hpp"

#include <cctype>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::yokogawa {

base::Result<int> ParseChannel(std::string_view text) {
  std::string rest(base::TrimSpace(text));
  for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (rest.starts_with("CH")) rest.erase(0, 2);
  if (rest.empty()) return base::Fail("yokogawa: no channel, e.g. CH001");
  std::string_view digits = rest;
  if (digits[0] == '+') digits.remove_prefix(1);
  long long value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
    // The read-data command carries the channel in decimal; nothing near this is a channel.
    if (value > 999'999) {
      ok = false;
      break;
    }
  }
  if (!ok || value <= 0) {
    return base::Failf("yokogawa: {} is not a channel number, e.g. CH001", base::Quote(text));
  }
  return static_cast<int>(value);
}

}  // namespace tarveloquin::protocols::yokogawa
