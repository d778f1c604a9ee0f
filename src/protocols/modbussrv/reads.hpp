// Answering the read requests of a Modbus master from the register map: the read function
// codes, the values of the placed tags by the bad-quality policy, and their register words by
// number type and byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/modbussrv/config.hpp"
#include "protocols/modbussrv/regmap.hpp"

namespace tarveloquin::protocols::modbussrv {

inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalAddress = 0x02;
inline constexpr std::uint8_t kIllegalValue = 0x03;
inline constexpr std::uint8_t kDeviceFailure = 0x04;

// `value` rounded to the nearest integer, halves away from zero, and held to lo..hi; NaN gives 0.
double Clamp(double value, double lo, double hi);

// The register words of `value` served as `type` ("int16" … "float64"; an unknown type is
// float32) in `byteOrder` ("ABCD", "BADC", "CDAB", "DCBA").
std::vector<std::uint16_t> Encode(std::string_view type, std::string_view byteOrder, double value);

// Why a read was refused: the exception code, and the warning's key and reason.
struct Refusal {
  std::uint8_t code = 0;
  std::string key;
  std::string reason;
};

// The words of `quantity` registers of `space` from `first`, or the refusal.
struct RegisterRead {
  std::vector<std::uint16_t> words;
  std::optional<Refusal> refusal;
};
RegisterRead ReadRegisters(const RegisterMap& map, const Config& cfg, const std::string& space,
                           int first, int quantity);

// The bit bytes (lowest bit first) of `quantity` bits of `space` from `first`, or the refusal.
struct BitRead {
  std::vector<std::uint8_t> bytes;
  std::optional<Refusal> refusal;
};
BitRead ReadBits(const RegisterMap& map, const Config& cfg, const std::string& space, int first,
                 int quantity);

}  // namespace tarveloquin::protocols::modbussrv
