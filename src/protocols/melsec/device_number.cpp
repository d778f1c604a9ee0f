#include "protocols/melsec/device_number.hpp"

#include <algorithm>

namespace tarveloquin::protocols::melsec {

std::string_view DeviceName(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= 'A' && text[n] <= 'Z') ++n;
  return text.substr(0, n);
}

std::optional<std::int64_t> DeviceNumber(std::string_view digits, int radix, std::int64_t max) {
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t num = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= radix) return std::nullopt;
    num = std::min(num * radix + d, max + 1);
  }
  if (negative && num != 0) return std::nullopt;
  return num;
}

}  // namespace tarveloquin::protocols::melsec
