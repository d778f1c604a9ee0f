// The framings that carry a request or reply PDU (function code and data) over a serial line or
// TCP, shared by the drivers of Modbus-like protocols: RTU (raw bytes with CRC-16), ASCII (hex
// text with LRC) and the MBAP header of TCP. Everything here is pure: no I/O, no state, and a
// frame that fails a check is never partly used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarveloquin::protocols::serialframe {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// --- RTU --------------------------------------------------------------------------------------

// CRC-16/MODBUS (start 0xFFFF, reflected polynomial 0xA001, no final XOR).
std::uint16_t Crc16(ByteView data);
// CRC-16/DNP (reflected polynomial 0xA6BC, start 0, result complemented), the check of DNP3 link
// frames, sent low byte first.
std::uint16_t Crc16Dnp(ByteView data);
// CRC-16/ARC (reflected polynomial 0xA001, start 0, no final XOR), the check of ROC messages,
// sent low byte first.
std::uint16_t Crc16Arc(ByteView data);
// Unit id, PDU, CRC low byte first.
Bytes EncodeRTU(std::uint8_t unit, ByteView pdu);
// True when an RTU frame (unit id, PDU, CRC) is at least 4 bytes and carries a correct CRC.
bool CheckCRC(ByteView frame);
// The CRC an RTU frame carries in its last two bytes (low byte first); the frame has at least 2.
std::uint16_t CarriedCRC(ByteView frame);

// The 3.5-character silence that separates RTU frames (1.75 ms above 19200 baud, as the standard
// fixes it). Zero data or stop bits
// count as 8 and 1, a zero baud as 9600; a parity other than "", "n" or "none" adds a bit.
std::chrono::nanoseconds SilentInterval(int baud, int dataBits, int stopBits,
                                        std::string_view parity);

// --- ASCII ------------------------------------------------------------------------------------

// Two's complement of the 8-bit sum of the bytes.
std::uint8_t Lrc(ByteView data);
// The plain 8-bit sum of the bytes (modulo 256), the check of M-Bus frames.
std::uint8_t Sum8(ByteView data);
// ':' hex(unit, PDU, LRC) in upper-case digits, CR LF.
Bytes EncodeASCII(std::uint8_t unit, ByteView pdu);

// Why a text of hex pairs did not decode.
struct HexFault {
  std::size_t at = 0;     // the offset of the first character that is not a hex digit, or of
                          // the lone last character of a text of odd size
  std::uint8_t byte = 0;  // that character
};
// Each pair of hex digits (either case) as one byte. A text of odd size fails: its last
// character has no pair.
std::expected<Bytes, HexFault> DecodeHexPairs(ByteView hex);

// Why an ASCII frame did not decode.
enum class AsciiFault : std::uint8_t {
  kNoStart,   // it does not begin with ':'
  kNoEnd,     // no CR LF
  kOdd,       // an odd number of characters between ':' and CR LF
  kNotHex,    // a character that is not a hex digit (`bad`)
  kTooShort,  // fewer than 3 bytes (unit, function, LRC)
  kLrc,       // the LRC does not match
};
struct AsciiError {
  AsciiFault fault;
  std::uint8_t bad = 0;  // the character of kNotHex
};
// The unit id and PDU of one ASCII frame: ':' up to the first CR LF.
std::expected<std::pair<std::uint8_t, Bytes>, AsciiError> DecodeASCII(ByteView frame);

// --- MBAP -------------------------------------------------------------------------------------

inline constexpr std::size_t kMbapHeaderSize = 7;
struct MbapHeader {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;  // unit id + PDU
  std::uint8_t unit = 0;
  // The PDU's size by the length field; 0 for the length 0 that only an unchecked header has.
  std::size_t PduSize() const { return length == 0 ? 0 : length - 1u; }
};
// The 7-byte MBAP header and the PDU.
Bytes EncodeMBAP(std::uint16_t transaction, std::uint8_t unit, ByteView pdu);
// The header's fields as they are, unchecked; nothing when fewer than 7 bytes.
std::optional<MbapHeader> ReadMBAPHeader(ByteView header);
// The header when it is valid: protocol id 0 and a length of 2..254.
std::optional<MbapHeader> ParseMBAPHeader(ByteView header);

}  // namespace tarveloquin::protocols::serialframe
