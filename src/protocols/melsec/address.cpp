#include "protocols/melsec/address.hpp"

#include <array>

#include "base/text.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

struct NamedMelsecDevice {
  std::string_view name;
  Device dev;
};

constexpr std::array<NamedMelsecDevice, 8> kMelsecDevices{{
    {"D", {.code = 0xA8}},
    {"W", {.code = 0xB4, .hex = true}},
    {"R", {.code = 0xAF}},
    {"M", {.code = 0x90, .bit = true}},
    {"X", {.code = 0x9C, .bit = true, .hex = true}},
    {"Y", {.code = 0x9D, .bit = true, .hex = true}},
    {"B", {.code = 0xA0, .bit = true, .hex = true}},
    {"L", {.code = 0x92, .bit = true}},
}};

int MelsecDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Device* FindDevice(std::string_view name) {
  for (const NamedMelsecDevice& d : kMelsecDevices) {
    if (d.name == name) return &d.dev;
  }
  return nullptr;
}

base::Result<Address> ParseAddress(std::string_view input) {
  const std::string text = base::AsciiUpper(base::TrimSpace(input));
  std::size_t n = 0;
  while (n < text.size() && text[n] >= 'A' && text[n] <= 'Z') ++n;
  const std::string area = text.substr(0, n);
  const Device* dev = FindDevice(area);
  if (!dev) {
    return base::Failf("melsec: unknown device {} (use D, W, R, M, X, Y, B, L)", base::Quote(area));
  }
  if (n == text.size()) return base::Failf("melsec: address {} missing number", base::Quote(text));
  std::string_view digits = std::string_view(text).substr(n);
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  std::int64_t num = 0;
  bool tooLarge = false;
  for (char c : digits) {
    const int d = MelsecDigit(c, dev->hex);
    if (d < 0) {
      ok = false;
      break;
    }
    num = num * (dev->hex ? 16 : 10) + d;
    // Stops growing once past the limit, so a long digit run cannot overflow.
    if (num > kMaxNumber) {
      tooLarge = true;
      num = kMaxNumber + 1;
    }
  }
  if (!ok || (negative && num != 0)) {
    return base::Failf("melsec: bad number in {}", base::Quote(text));
  }
  if (tooLarge) {
    return base::Failf("melsec: device number in {} must be 0-{}", base::Quote(text),
                       dev->hex ? "FFFFFF" : "16777215");
  }
  return Address{.area = area, .num = num, .dev = *dev};
}

}  // namespace tarveloquin::protocols::melsec
