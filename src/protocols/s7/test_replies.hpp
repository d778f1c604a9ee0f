// Ack-data replies as a PLC sends them, for the tests' peers and golden bytes.
#pragma once

#include <cstdint>

#include "protocols/s7/frames.hpp"

namespace tarveloquin::protocols::s7 {

inline Bytes AckFor(std::uint16_t ref, const Bytes& params, const Bytes& data,
                    std::uint8_t errorClass = 0, std::uint8_t errorCode = 0) {
  auto hi = [](std::size_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::size_t v) { return static_cast<std::uint8_t>(v); };
  Bytes out{0x32,
            0x03,
            0x00,
            0x00,
            hi(ref),
            lo(ref),
            hi(params.size()),
            lo(params.size()),
            hi(data.size()),
            lo(data.size()),
            errorClass,
            errorCode};
  out.insert(out.end(), params.begin(), params.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace tarveloquin::protocols::s7
