// The register types a register-addressed tag may name, with the largest quantity one tag of the
// type may read in one request (the Modbus limits for bits and for 16-bit registers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tarveloquin::validation {

inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> kRegisterLimits = {{
    {"coil", 2000},
    {"discrete", 2000},
    {"holding", 125},
    {"input", 125},
}};

// The largest quantity of `registerType`, compared exactly; nothing for an unknown type.
constexpr std::optional<std::int64_t> RegisterLimit(std::string_view registerType) {
  for (const auto& [type, limit] : kRegisterLimits) {
    if (type == registerType) return limit;
  }
  return std::nullopt;
}

}  // namespace tarveloquin::validation
