// HART token-passing frames as they travel inside a HART-IP PDU: the field device address in its
// short (polling) and long (unique) forms, the frame codec with its checksum, the two status bytes
// that begin every reply with their texts, and the encodings the commands use: Packed ASCII,
// Latin-1 text, big-endian single-precision floats and the engineering-unit texts. Free of I/O
// and state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::hartip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A field device address: a polling address (6 bits on the wire) or a unique address of a
// 14-bit device type and a 24-bit device id.
struct Address {
  bool isLong = false;
  std::uint8_t polling = 0;
  std::uint16_t deviceType = 0;
  std::uint32_t deviceId = 0;

  // "26A1-123456" for a unique address, "polling address 5" for a short one.
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// The unique address text "TTTT-IIIIII" (hexadecimal, either case; text after the sixth digit
// of the id is ignored).
base::Result<Address> ParseAddress(std::string_view text);

inline constexpr std::uint8_t kDelimShortRequest = 0x02;
inline constexpr std::uint8_t kDelimLongRequest = 0x82;

// One HART frame; `data` of a reply begins with the two status bytes.
struct Frame {
  std::uint8_t delimiter = 0;
  Address address;
  std::uint8_t command = 0;
  Bytes data;
  bool master = false;  // from or to the primary master
  bool burst = false;

  // The frame bytes without preamble, the checksum last.
  Bytes Encode() const;
};

// A frame as received: leading 0xFF preamble bytes and expansion bytes skipped, the byte count
// and checksum checked, bytes after the checksum ignored.
base::Result<Frame> DecodeFrame(ByteView bytes);

// The two status bytes of a reply.
struct Status {
  bool commError = false;          // the first byte reports communication errors
  std::uint8_t commErrorBits = 0;  // its low 7 bits when it does
  std::uint8_t responseCode = 0;   // the first byte when it does not
  std::uint8_t deviceStatus = 0;   // the second byte, as sent

  // None for response codes 0 and 8 (a warning whose data are used), else the error.
  base::Status Error() const;
};

struct SplitReply {
  Status status;
  ByteView rest;  // the data after the status bytes
};

// The status bytes at the start of reply data; fewer than 2 bytes is an error.
base::Result<SplitReply> SplitStatus(ByteView data);

// "success", "invalid selection", ... for a response code; empty for a code without a text.
std::string_view ResponseCodeText(std::uint8_t code);

// The words of the set communication error bits, joined by ", "; "unspecified" for none.
std::string CommErrorWords(std::uint8_t bits);

// Packed ASCII of `text` upper-cased and padded with spaces (or cut) to `chars` characters:
// chars * 3 / 4 bytes. Only the low 6 bits of each character go out.
Bytes PackASCII(std::string_view text, std::size_t chars);
// Four characters from every whole group of three bytes, trailing spaces removed.
std::string UnpackASCII(ByteView bytes);

// Latin-1 bytes up to the first 0 byte, as UTF-8 text, trailing spaces removed.
std::string TrimLatin1(ByteView bytes);

// IEEE 754 single precision, big-endian; NaN and infinities pass unchanged.
float F32(ByteView four);
void PutF32(std::uint8_t* out, float value);

// The engineering-unit text of a HART unit code, "unit%d" for a code without one. A label only.
std::string UnitName(std::uint8_t code);

// The 8-byte HART-IP message header (big-endian), followed by byteCount - 8 body bytes.
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint8_t kMsgRequest = 0;
inline constexpr std::uint8_t kMsgPublish = 2;
inline constexpr std::uint8_t kMsgError = 3;
inline constexpr std::uint8_t kMsgNak = 15;
inline constexpr std::uint8_t kIdSessionInitiate = 0;
inline constexpr std::uint8_t kIdSessionClose = 1;
inline constexpr std::uint8_t kIdKeepAlive = 2;
inline constexpr std::uint8_t kIdTokenPassing = 3;
// The status of a server error that says the request did not reach it readable.
inline constexpr std::uint8_t kStatusNotUnderstood = 15;
// The one-byte body of a server error that says the server no longer holds this session.
inline constexpr std::uint8_t kErrorSessionClosed = 0;

struct Header {
  std::uint8_t type = 0;
  std::uint8_t id = 0;
  std::uint8_t status = 0;
  std::uint16_t seq = 0;
  std::uint16_t byteCount = 0;
};

// A request message: version 1, type 0, `id`, status 0, `seq`, the length and the body.
Bytes EncodeMessage(std::uint8_t id, std::uint16_t seq, ByteView body);
// The header at the start of `bytes`: version 1 and a byte count of 8 or more.
base::Result<Header> DecodeHeader(ByteView bytes);
// The text of a HART-IP status byte, "status %d" for one without a text.
std::string SessionStatusWords(std::uint8_t status);

// Runs every decoder over `input` (the fuzz target's body).
void FuzzFrames(ByteView input);

}  // namespace tarveloquin::protocols::hartip
