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

// The address a register address above 9999 stands for when it reads like a Modicon reference of
// its register type (1xxxx or 1xxxxx a discrete input, 3xxxx or 3xxxxx an input register, 4xxxx
// or 4xxxxx a holding register, counted from 1): holding register 40101 is address 100. Nothing
// for any other address, and for coils, whose references (0xxxx) read like addresses.
constexpr std::optional<std::int64_t> ModiconAddress(std::string_view registerType,
                                                     std::int64_t address) {
  std::int64_t digit = 0;
  if (registerType == "discrete") digit = 1;
  if (registerType == "input") digit = 3;
  if (registerType == "holding") digit = 4;
  if (digit == 0) return std::nullopt;
  if (address > digit * 10000 && address <= digit * 10000 + 9999)
    return address - digit * 10000 - 1;
  if (address > digit * 100000 && address <= digit * 100000 + 65536) {
    return address - digit * 100000 - 1;
  }
  return std::nullopt;
}

}  // namespace tarveloquin::validation
