// The link frames of wired M-Bus: the single character E5h, the short frame (10h C A CS 16h) and
// the long frame (68h L L 68h C A CI data CS 16h, a control frame when it carries no data). CS is
// the 8-bit sum of C up to the last data byte. Pure builders and parsers.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "protocols/mbus/telegram.hpp"

namespace tarveloquin::protocols::mbus {

inline constexpr std::uint8_t kAck = 0xE5;
inline constexpr std::uint8_t kShortStart = 0x10;
inline constexpr std::uint8_t kLongStart = 0x68;
inline constexpr std::uint8_t kStop = 0x16;

inline constexpr std::uint8_t kSndNke = 0x40;
inline constexpr std::uint8_t kReqUd2 = 0x5B;  // frame count bit 0; 7Bh with it
inline constexpr std::uint8_t kSndUd = 0x53;
inline constexpr std::uint8_t kFcb = 0x20;

inline constexpr std::uint8_t kSelectAddress = 0xFD;  // the meter chosen by secondary address
inline constexpr std::uint8_t kMaxPrimary = 250;
inline constexpr std::size_t kMaxUserData = 252;
inline constexpr std::size_t kMaxFrame = kMaxUserData + 9;

inline constexpr std::uint8_t kCiSelect = 0x52;
inline constexpr std::uint8_t kCiAppError = 0x70;
inline constexpr std::uint8_t kCiAlarm = 0x71;
inline constexpr std::uint8_t kCiVariable = 0x72;
inline constexpr std::uint8_t kCiFixed = 0x73;
inline constexpr std::uint8_t kCiVariableAlt = 0x76;

enum class FrameKind : std::uint8_t { kAck = 0, kShort = 1, kControl = 2, kLong = 3 };

struct Frame {
  FrameKind kind = FrameKind::kAck;
  std::uint8_t c = 0;
  std::uint8_t a = 0;
  std::uint8_t ci = 0;  // 0 for a short frame
  Bytes data;           // the user data of a long frame
};

// C with the frame count bit (20h) set when `fcb`.
constexpr std::uint8_t WithFcb(std::uint8_t c, bool fcb) {
  return fcb ? static_cast<std::uint8_t>(c | kFcb) : c;
}

Bytes BuildShortFrame(std::uint8_t c, std::uint8_t a);
// Fails for more than 252 data bytes.
base::Result<Bytes> BuildLongFrame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, ByteView data);

// The whole frame's length judged from its first bytes: 1 for E5h, 5 for 10h, L + 6 for 68h once
// L is there, 0 while it is missing, -1 for any other first byte.
int FrameLen(ByteView head);

// One frame; bytes past its end are ignored.
base::Result<Frame> ParseFrame(ByteView b);

}  // namespace tarveloquin::protocols::mbus
