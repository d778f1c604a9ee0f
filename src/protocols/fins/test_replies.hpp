// Responses as a controller answers, for the FINS tests.
#pragma once

#include <vector>

#include "protocols/fins/frames.hpp"

namespace tarveloquin::protocols::fins {

// The response to `request` with `endCode` and `data`: the header with the nodes swapped, the
// request's SID and command.
inline Bytes FinsResponseTo(ByteView request, std::uint16_t endCode, ByteView data = {}) {
  Bytes r{0xC0,
          0x00,
          0x02,
          0x00,
          request[7],
          0x00,
          0x00,
          request[4],
          0x00,
          request[9],
          request[10],
          request[11],
          static_cast<std::uint8_t>(endCode >> 8),
          static_cast<std::uint8_t>(endCode)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// A FINS/TCP packet of command 2 around a frame.
inline Bytes FinsTcpPacket(ByteView frame, std::uint32_t command = kTcpFrame) {
  const auto h = TcpHeader(command, frame.size());
  Bytes b(h.begin(), h.end());
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

}  // namespace tarveloquin::protocols::fins
