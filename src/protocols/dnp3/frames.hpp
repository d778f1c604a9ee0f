// DNP3 on the wire: link frames (header and 16-octet data blocks, each with its CRC), transport
// segments of at most 249 application octets, the master's request fragments and the parse of an
// outstation's response. Pure, except ReadFrame, which takes one frame from a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/linkstream.hpp"

namespace tarveloquin::protocols::dnp3 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kLinkHeaderSize = 10;
inline constexpr std::size_t kMaxSegmentData = 249;  // application octets per transport segment
// The largest response fragment the master joins; a longer one drops the link.
inline constexpr std::size_t kMaxFragment = 4096;

// Control octet bits and the link functions the master sends or accepts.
inline constexpr std::uint8_t kDirBit = 0x80;
inline constexpr std::uint8_t kPrmBit = 0x40;
inline constexpr std::uint8_t kUnconfirmedUserData = 0x04;
inline constexpr std::uint8_t kConfirmedUserData = 0x03;
// Link functions without user data: the master's request of the link's status and the answer.
inline constexpr std::uint8_t kRequestLinkStatus = 0x09;
inline constexpr std::uint8_t kLinkStatus = 0x0B;

// Transport header bits.
inline constexpr std::uint8_t kFin = 0x80;
inline constexpr std::uint8_t kFir = 0x40;

// Application control octet bits and function codes.
inline constexpr std::uint8_t kAppCon = 0x20;
inline constexpr std::uint8_t kAppUns = 0x10;
inline constexpr std::uint8_t kFuncConfirm = 0x00;
inline constexpr std::uint8_t kFuncRead = 0x01;
inline constexpr std::uint8_t kFuncDirectOperate = 0x05;
inline constexpr std::uint8_t kFuncResponse = 0x81;
inline constexpr std::uint8_t kFuncUnsolicited = 0x82;

// The whole frame's size for a LENGTH octet: the header alone below 5.
std::size_t FrameLen(std::uint8_t length);

// One frame of unconfirmed user data from the primary station; `userData` (one transport
// segment) is at most 250 octets.
Bytes BuildLinkFrame(std::uint16_t destination, std::uint16_t source, ByteView userData);
// A header-only frame of the master: `function` (a link function without data) to `destination`.
Bytes BuildLinkRequest(std::uint16_t destination, std::uint16_t source, std::uint8_t function);
// The frames of one application fragment, the first segment numbered `sequence`.
std::vector<Bytes> BuildSegments(std::uint16_t destination, std::uint16_t source, ByteView fragment,
                                 std::uint8_t sequence);

// A checked link frame: its header fields and its user data without the block CRCs.
struct LinkFrame {
  std::uint8_t control = 0;
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  Bytes data;  // begins with the transport header
};
base::Result<LinkFrame> ParseLinkFrame(ByteView frame);

// Reads exactly one frame; only the start octets are checked.
base::Result<Bytes> ReadFrame(const base::Context& ctx, linkstream::Reader& reader);

// --- application layer ---------------------------------------------------------------------

// A READ of the points start to stop of one object: qualifier 0x00 while both fit one octet,
// else 0x01. Group and variation fit one octet and the indexes two (the caller checks).
Bytes BuildReadRequest(std::uint8_t seq, int group, int variation, int start, int stop);
// A READ of class data (class 0 to 3).
Bytes BuildClassRead(std::uint8_t seq, int dataClass);
// A DIRECT OPERATE of one control relay output block: latch on or off.
Bytes BuildCROB(std::uint8_t seq, int index, bool on);
// A DIRECT OPERATE of one analog output block, as a single float or a 32-bit integer (truncated).
Bytes BuildAnalogOutput(std::uint8_t seq, int index, double value, bool asFloat);
// The confirmation of a response numbered `seq` (an unsolicited one when `unsolicited`).
Bytes BuildConfirm(std::uint8_t seq, bool unsolicited);

// One decoded object of a response.
struct Point {
  int group = 0;
  int variation = 0;
  int index = 0;
  double value = 0;
  bool binary = false;    // the state of a binary point
  bool isBinary = false;  // groups 1, 10 and 12
  std::uint8_t flags = 0;
  bool online = false;
  bool operator==(const Point&) const = default;
};

struct Response {
  std::uint8_t control = 0;
  std::uint8_t function = 0;
  std::uint16_t iin = 0;  // IIN1 in the low octet
  std::vector<Point> points;
};

// The response's header and objects into `out`. On an error `out` keeps the iin and the points
// decoded before it.
base::Status ParseResponse(ByteView fragment, Response& out);

}  // namespace tarveloquin::protocols::dnp3
