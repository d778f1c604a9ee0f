// Replies a controller sends, for the tests: a CIP reply, the Unconnected Send reply around it,
// and the SendRRData frame that carries it.
#pragma once

#include <cstdint>
#include <vector>

#include "protocols/abcip/frames.hpp"
#include "protocols/enip/enip.hpp"
#include "protocols/enip/test_peer.hpp"

namespace tarveloquin::protocols::abcip {

using enip::RegisterReply;

// service | 0x80, reserved, status, the additional status words, then `data`.
inline Bytes CipReplyOf(std::uint8_t service, std::uint8_t status, Bytes data,
                        std::vector<std::uint16_t> extra = {}) {
  Bytes out = {static_cast<std::uint8_t>(service | 0x80), 0x00, status,
               static_cast<std::uint8_t>(extra.size())};
  for (std::uint16_t w : extra) {
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A Read Tag reply of one value: the type code, then the bytes.
inline Bytes ReadTagReply(std::uint16_t type, Bytes value, std::uint8_t status = 0) {
  Bytes data = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
  data.insert(data.end(), value.begin(), value.end());
  return CipReplyOf(kReadTagService, status, std::move(data));
}

// The SendRRData reply frame carrying `cip` in its unconnected data item.
inline Bytes RRDataReply(std::uint32_t session, std::uint64_t context, const Bytes& cip,
                         std::uint32_t status = 0) {
  Bytes frame = enip::SendRRDataFrame(session, context, cip);
  frame[8] = static_cast<std::uint8_t>(status);
  frame[9] = static_cast<std::uint8_t>(status >> 8);
  frame[10] = static_cast<std::uint8_t>(status >> 16);
  frame[11] = static_cast<std::uint8_t>(status >> 24);
  return frame;
}

}  // namespace tarveloquin::protocols::abcip
