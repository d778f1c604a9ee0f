// The setting a WITS level 0 device takes beyond the shared ones, kept under its own key of the
// device record (project::Device::own): whether it listens for its data system.
#pragma once

#include <cstdint>
#include <string_view>

#include "project/device.hpp"

namespace tarveloquin::protocols::wits0 {

inline constexpr std::string_view kPassiveKey = "witsPassive";

struct Settings {
  bool passive = false;
};

inline Settings SettingsOf(const project::Device& d) {
  return {.passive = project::OwnFlag(d, kPassiveKey)};
}

}  // namespace tarveloquin::protocols::wits0
