#include "protocols/melsec/address.hpp"

#include <array>

#include "base/text.hpp"
#include "protocols/melsec/device_number.hpp"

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

}  // namespace

const Device* FindDevice(std::string_view name) {
  for (const NamedMelsecDevice& d : kMelsecDevices) {
    if (d.name == name) return &d.dev;
  }
  return nullptr;
}

base::Result<Address> ParseAddress(std::string_view input) {
  const std::string text = base::AsciiUpper(base::TrimSpace(input));
  const std::string area(DeviceName(text));
  const Device* dev = FindDevice(area);
  if (!dev) {
    return base::Failf("melsec: unknown device {} (use D, W, R, M, X, Y, B, L)", base::Quote(area));
  }
  if (area.size() == text.size()) {
    return base::Failf("melsec: address {} missing number", base::Quote(text));
  }
  auto num =
      DeviceNumber(std::string_view(text).substr(area.size()), dev->hex ? 16 : 10, kMaxNumber);
  if (!num) return base::Failf("melsec: bad number in {}", base::Quote(text));
  if (*num > kMaxNumber) {
    return base::Failf("melsec: device number in {} must be 0-{}", base::Quote(text),
                       dev->hex ? "FFFFFF" : "16777215");
  }
  return Address{.area = area, .num = *num, .dev = *dev};
}

}  // namespace tarveloquin::protocols::melsec
