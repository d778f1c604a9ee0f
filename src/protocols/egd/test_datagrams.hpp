// EGD datagrams for the tests, laid out as a producer sends them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocols/egd/frames.hpp"

namespace tarveloquin::protocols::egd {

struct EgdDatagramSpec {
  std::uint32_t exchange = 1;
  std::uint8_t producer[4] = {10, 0, 0, 5};
  std::uint32_t status = 1;
  std::uint16_t requestId = 7;
  Bytes data;
};

inline Bytes EgdDatagram(const EgdDatagramSpec& s) {
  // Sized once for header and data: g++ 12 at -O2 takes an insert behind the header for a write
  // past its end (-Warray-bounds).
  Bytes b(kHeaderSize + s.data.size(), 0);
  auto put = [&b](std::size_t at, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 0x0D;  // PDU type: data production
  b[1] = 0x01;  // version
  put(2, s.requestId, 2);
  for (int i = 0; i < 4; ++i) b[4 + i] = s.producer[i];
  put(8, s.exchange, 4);
  put(12, 1'767'225'600, 4);  // seconds
  put(16, 500'000'000, 4);    // nanoseconds
  put(20, s.status, 4);
  put(24, 0xA5A5A5A5, 4);
  std::copy(s.data.begin(), s.data.end(), b.begin() + kHeaderSize);
  return b;
}

}  // namespace tarveloquin::protocols::egd
