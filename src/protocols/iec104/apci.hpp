// APCI framing of the IEC 60870-5-104 link: I-, S- and U-frames. Every frame is the start byte
// 0x68, a length byte counting what follows (4 to 253), four control bytes and, in an I-frame,
// the ASDU. Sequence numbers are 15 bits and wrap at 32768.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "protocols/iec104/asdu.hpp"

namespace tarveloquin::protocols::iec104 {

inline constexpr std::uint8_t kStartByte = 0x68;
inline constexpr std::size_t kMinApduLength = 4;
inline constexpr std::size_t kMaxApduLength = 253;
inline constexpr std::size_t kMaxAsduLength = 249;

// U-frame functions (the first control byte as a whole).
inline constexpr std::uint8_t kStartDtAct = 0x07;
inline constexpr std::uint8_t kStartDtCon = 0x0B;
inline constexpr std::uint8_t kStopDtAct = 0x13;
inline constexpr std::uint8_t kStopDtCon = 0x23;
inline constexpr std::uint8_t kTestFrAct = 0x43;
inline constexpr std::uint8_t kTestFrCon = 0x83;

// (a - b) modulo 32768.
inline std::uint16_t SeqDiff(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>((a - b) & 0x7FFF);
}

Bytes EncodeI(std::uint16_t ns, std::uint16_t nr, ByteView asdu);
Bytes EncodeS(std::uint16_t nr);
Bytes EncodeU(std::uint8_t function);

enum class FrameKind : std::uint8_t { kI, kS, kU };

struct APDU {
  FrameKind kind = FrameKind::kU;
  std::uint16_t ns = 0;
  std::uint16_t nr = 0;
  std::uint8_t function = 0;  // of a U-frame
  ByteView asdu;              // of an I-frame: a view into the decoded bytes, possibly empty
};

// The length byte of a frame header (start byte, length), checked: the body length to read next.
base::Result<std::size_t> CheckApduHeader(std::uint8_t start, std::uint8_t length);
// The bytes after the length byte.
base::Result<APDU> DecodeAPDU(ByteView body);

}  // namespace tarveloquin::protocols::iec104
