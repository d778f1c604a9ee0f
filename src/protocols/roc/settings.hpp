// The settings a ROC device takes beyond the shared ones, kept under its own keys of the device
// record (project::Device::own): its group (0 means 2) and whether it is a ROC Plus unit.
#pragma once

#include <cstdint>
#include <string_view>

#include "project/device.hpp"

namespace tarveloquin::protocols::roc {

inline constexpr std::string_view kGroupKey = "rocGroup";
inline constexpr std::string_view kPlusKey = "rocPlus";

struct Settings {
  std::int64_t group = 0;
  bool plus = false;
};

inline Settings SettingsOf(const project::Device& d) {
  return {.group = project::OwnInteger(d, kGroupKey), .plus = project::OwnFlag(d, kPlusKey)};
}

}  // namespace tarveloquin::protocols::roc
