// What a scripted EtherNet/IP device in the tests needs of the encapsulation: reading one message
// whole and granting a session. The controllers of the Allen-Bradley clients' tests build on it.
#pragma once

#include <cstdint>
#include <optional>

#include "protocols/enip/enip.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::enip {

// Reads one encapsulation message (header and body) whole.
inline std::optional<Bytes> ReadEncapMessage(tarveloquin::testing::PeerSession& s) {
  auto header = s.Read(kHeaderSize);
  if (!header) return std::nullopt;
  const std::size_t length = (*header)[2] | ((*header)[3] << 8);
  Bytes out = *header;
  if (length > 0) {
    auto body = s.Read(length);
    if (!body) return std::nullopt;
    out.insert(out.end(), body->begin(), body->end());
  }
  return out;
}

// A RegisterSession reply granting `session` (or refusing with `status`).
inline Bytes RegisterReply(std::uint32_t session, std::uint32_t status = 0) {
  Bytes frame = EncodeHeader(
      {.command = kRegisterSession, .length = 4, .session = session, .status = status});
  frame.insert(frame.end(), {0x01, 0x00, 0x00, 0x00});
  return frame;
}

}  // namespace tarveloquin::protocols::enip
