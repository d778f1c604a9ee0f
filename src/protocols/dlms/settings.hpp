// The settings a DLMS/COSEM device takes beyond the shared ones, kept under its own keys of the
// device record (project::Device::own): the wrapper ports, the client's (16, the public client,
// when 0) and the meter's logical device (1 when 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "project/device.hpp"

namespace tarveloquin::protocols::dlms {

inline constexpr std::string_view kClientKey = "dlmsClient";
inline constexpr std::string_view kServerKey = "dlmsServer";

struct Settings {
  std::int64_t client = 0;
  std::int64_t server = 0;
};

inline Settings SettingsOf(const project::Device& d) {
  return {.client = project::OwnInteger(d, kClientKey),
          .server = project::OwnInteger(d, kServerKey)};
}

}  // namespace tarveloquin::protocols::dlms
