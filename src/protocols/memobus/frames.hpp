// The MEMOBUS wire level: request PDUs (function code and data), the three framings that carry
// them (RTU and ASCII from the shared serial framings, TCP with the MBAP header), and the checks
// of a reply frame and of its PDU. Everything here is pure: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::memobus {

using serialframe::Bytes;
using serialframe::ByteView;

// Function codes: the standard ones and the extended ones of the longer messages.
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadInputBits = 0x02;
inline constexpr std::uint8_t kReadHolding = 0x03;
inline constexpr std::uint8_t kReadInput = 0x04;
inline constexpr std::uint8_t kWriteBit = 0x05;
inline constexpr std::uint8_t kWriteRegister = 0x06;
inline constexpr std::uint8_t kLoopback = 0x08;
inline constexpr std::uint8_t kReadHoldingExt = 0x09;
inline constexpr std::uint8_t kReadInputBitsExt = 0x0A;
inline constexpr std::uint8_t kWriteRegistersExt = 0x0B;
inline constexpr std::uint8_t kWriteRegisters = 0x10;

// The kind of the error of an exception reply: the controller refused the request.
inline constexpr base::ErrorKind kRejected{"controller rejected"};
// The text of an exception code: "illegal data address", or "code 7" for one without a name.
std::string ExceptionText(std::uint8_t code);
// "memobus: controller rejected function 0x03: illegal data address".
base::Error ExceptionError(std::uint8_t function, std::uint8_t code);

// --- Request PDUs -------------------------------------------------------------------------------

// Function, word number, 0x00, count (one byte).
Bytes ReadWordsPdu(std::uint8_t function, int word, int count);
// Function, bit address, count (two bytes each).
Bytes ReadBitsPdu(std::uint8_t function, int bitAddress, int count);
// Function 0x06: word number, value.
Bytes WriteRegisterPdu(int word, std::uint16_t value);
// Function 0x10 or 0x0B: word number, 0x00, count, byte count, values.
Bytes WriteRegistersPdu(std::uint8_t function, int word, std::span<const std::uint16_t> values);
// Function 0x05: bit address, FF 00 for on, 00 00 for off.
Bytes WriteBitPdu(int bitAddress, bool on);
// Function 0x08, sub-function 0000, the value.
Bytes LoopbackPdu(std::uint16_t value);

// --- Framings -----------------------------------------------------------------------------------

enum class Framing : std::uint8_t { kRTU, kASCII, kTCP };

// The length of a whole RTU reply from its first three bytes (station, function, byte count);
// nothing for a function without a length rule.
std::optional<std::size_t> ExpectedReplyLen(std::uint8_t function, std::uint8_t byteCount);
// "memobus: cannot size a reply to function 0x07".
base::Error CannotSize(std::uint8_t function);

// A reply frame's station (or unit identifier), transaction identifier (TCP only) and PDU.
struct Reply {
  std::uint8_t station = 0;
  std::uint16_t transaction = 0;
  Bytes pdu;
};
// Station, PDU, CRC low byte first.
base::Result<Reply> ParseRTU(ByteView frame);
// ':' hex(station, PDU, LRC) with white space around it.
base::Result<Reply> ParseASCII(ByteView line);
// The 7-byte MBAP header and the PDU.
base::Result<Reply> ParseTCP(ByteView frame);

// --- Reply PDUs ---------------------------------------------------------------------------------

// Whether `reply` (of the request's function) answers `request`: a read's byte count is the one
// its count asks for, a write's reply echoes its address and count (or value), a loopback's its
// sub-function. An exception reply, or a PDU of one byte or less, is not judged here.
base::Status CheckAnswers(ByteView request, ByteView reply);
// A PDU of one byte or less, or an exception reply (ExceptionError).
base::Status CheckException(ByteView pdu);
// `count` registers of a read reply.
base::Result<std::vector<std::uint16_t>> ParseWordsReply(ByteView pdu, int count);
// `count` bits of a bit read reply, least significant bit of the first byte first.
base::Result<std::vector<bool>> ParseBitsReply(ByteView pdu, int count);
// The value a loopback reply echoes.
base::Result<std::uint16_t> ParseLoopbackReply(ByteView pdu);

}  // namespace tarveloquin::protocols::memobus
