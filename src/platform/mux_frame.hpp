// The frames of the stream multiplexer that the hub tunnel carries: a 12-byte big-endian header,
// followed by the payload on data frames.
//
//   offset 0  version   always 0
//          1  type      0 data, 1 window update, 2 ping, 3 go away
//          2  flags     SYN 0x1, ACK 0x2, FIN 0x4, RST 0x8
//          4  stream id 0 for ping and go away
//          8  length    data: payload bytes; window update: credit; ping: opaque value;
//                       go away: the reason
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "base/error.hpp"

namespace tarveloquin::platform {

// A peer that breaks the framing or the stream rules; the session answers with a go away
// carrying kMuxGoAwayProtocolError and ends.
inline constexpr base::ErrorKind kMuxProtocolError{"stream multiplexer protocol error"};

inline constexpr std::size_t kMuxHeaderSize = 12;

enum class MuxFrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr std::uint16_t kMuxFlagSyn = 0x1;
inline constexpr std::uint16_t kMuxFlagAck = 0x2;
inline constexpr std::uint16_t kMuxFlagFin = 0x4;
inline constexpr std::uint16_t kMuxFlagRst = 0x8;

inline constexpr std::uint32_t kMuxGoAwayNormal = 0;
inline constexpr std::uint32_t kMuxGoAwayProtocolError = 1;
inline constexpr std::uint32_t kMuxGoAwayInternalError = 2;

struct MuxFrameHeader {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  static constexpr auto Fields() {
    return std::tuple{&MuxFrameHeader::version, &MuxFrameHeader::type, &MuxFrameHeader::flags,
                      &MuxFrameHeader::streamId, &MuxFrameHeader::length};
  }
  MuxFrameType Type() const { return static_cast<MuxFrameType>(type); }
};

using MuxHeaderBytes = std::array<std::uint8_t, kMuxHeaderSize>;

MuxHeaderBytes EncodeMuxHeader(MuxFrameType type, std::uint16_t flags, std::uint32_t streamId,
                               std::uint32_t length);

// Decodes one header from exactly kMuxHeaderSize bytes. A version other than 0, a type above 3
// or a flag bit other than the four is refused with kind kMuxProtocolError; so are fewer bytes.
// Whether the flags fit the frame and its stream is the session's judgement.
base::Result<MuxFrameHeader> DecodeMuxHeader(std::span<const std::uint8_t> bytes);

}  // namespace tarveloquin::platform
