// The rules of a protocol converter's settings: their defaults, the listen address, the mapping
// of incoming unit identifiers to slave addresses, and the check run before a converter starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "project/converter.hpp"

namespace tarveloquin::project {

inline constexpr std::string_view kConverterDefaultBind = "0.0.0.0";
inline constexpr std::int64_t kConverterDefaultPort = 502;

// Fills the missing settings in place: transport "tcp", bind "0.0.0.0", port 502 (only when 0;
// a negative port is left for Validate to refuse), 8 clients, framing "modbus-rtu", 9600 baud,
// 8 data bits, 1 stop bit, parity "none", time-out 1000 ms. Nothing else is touched.
void Normalize(Converter& c);

// The listen address: "bind:port", or "[bind]:port" when bind is an IPv6 address.
std::string Address(const Converter& c);

// The slave address for an incoming unit identifier. An empty map passes every identifier
// unchanged; otherwise the first entry whose `from` matches gives its `to` (low 8 bits), and an
// identifier that no entry names is not mapped (nullopt).
std::optional<std::uint8_t> MapUnit(const Converter& c, std::uint8_t unit);

// The first problem with the settings, or success. Empty transport, bind, framing and parity
// pass, so a converter passes the same before and after Normalize.
base::Status Validate(const Converter& c);

}  // namespace tarveloquin::project
