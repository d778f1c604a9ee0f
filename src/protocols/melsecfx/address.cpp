#include "protocols/melsecfx/address.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "protocols/melsec/device_number.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

struct NamedFxDevice {
  std::string_view name;
  DeviceBase d;
};

constexpr std::array<NamedFxDevice, 7> kFxDevices{{
    {"D", {.base = 0x1000, .size = 2}},
    {"M", {.base = 0x0100, .bit = true}},
    {"Y", {.base = 0x00A0, .bit = true, .octal = true}},
    {"X", {.base = 0x0080, .bit = true, .octal = true}},
    {"S", {.base = 0x0000, .bit = true}},
    {"T", {.base = 0x00C0, .bit = true}},
    {"C", {.base = 0x01C0, .bit = true}},
}};

// The highest number of a device whose address (the last byte of a word) is still 0xFFFF or less.
int FxMaxNumber(const DeviceBase& d) {
  return d.bit ? kMaxAddress - d.base * 8 : (kMaxAddress - (d.size - 1) - d.base) / d.size;
}

}  // namespace

const DeviceBase* FindDevice(std::string_view name) {
  for (const NamedFxDevice& d : kFxDevices) {
    if (d.name == name) return &d.d;
  }
  return nullptr;
}

base::Result<Address> ParseAddress(std::string_view input) {
  const std::string text = base::AsciiUpper(base::TrimSpace(input));
  const std::string area(melsec::DeviceName(text));
  const DeviceBase* d = FindDevice(area);
  if (!d) {
    return base::Failf("melsecfx: unknown device {} (use D, M, Y, X, S, T, C)", base::Quote(area));
  }
  if (area.size() == text.size()) {
    return base::Failf("melsecfx: address {} missing number", base::Quote(text));
  }
  const int max = FxMaxNumber(*d);
  auto num =
      melsec::DeviceNumber(std::string_view(text).substr(area.size()), d->octal ? 8 : 10, max);
  if (!num) return base::Failf("melsecfx: bad number in {}", base::Quote(text));
  if (*num > max) {
    return base::Failf("melsecfx: device number in {} must be 0-{}", base::Quote(text),
                       d->octal ? fmt::format("{:o}", max) : fmt::format("{}", max));
  }
  return Address{.area = area, .num = static_cast<int>(*num), .d = *d};
}

}  // namespace tarveloquin::protocols::melsecfx
