// BACnet/IP datagrams as they arrive: the BVLC header, the network-layer header (NPDU) and the
// application-layer header (APDU), peeled off in that order. Pure functions over octets; the
// views they return point into their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnet {

inline constexpr std::uint16_t kDefaultPort = 47808;
inline constexpr std::uint8_t kBvlcType = 0x81;

// BVLC functions.
inline constexpr std::uint8_t kBvlcResult = 0x00;
inline constexpr std::uint8_t kForwardedNpdu = 0x04;
inline constexpr std::uint8_t kOriginalUnicast = 0x0A;
inline constexpr std::uint8_t kOriginalBroadcast = 0x0B;

// NPDU control bits.
inline constexpr std::uint8_t kNpduNetworkMessage = 0x80;
inline constexpr std::uint8_t kNpduDestination = 0x20;
inline constexpr std::uint8_t kNpduSource = 0x08;
inline constexpr std::uint8_t kNpduExpectingReply = 0x04;

// APDU types (the first octet's upper nibble).
inline constexpr std::uint8_t kConfirmedRequest = 0;
inline constexpr std::uint8_t kUnconfirmedRequest = 1;
inline constexpr std::uint8_t kSimpleAck = 2;
inline constexpr std::uint8_t kComplexAck = 3;
inline constexpr std::uint8_t kSegmentAck = 4;
inline constexpr std::uint8_t kErrorPdu = 5;
inline constexpr std::uint8_t kRejectPdu = 6;
inline constexpr std::uint8_t kAbortPdu = 7;

// Service choices.
inline constexpr std::uint8_t kServiceReadProperty = 12;
inline constexpr std::uint8_t kServiceReadPropertyMultiple = 14;
inline constexpr std::uint8_t kServiceWriteProperty = 15;
inline constexpr std::uint8_t kServiceWritePropertyMultiple = 16;
inline constexpr std::uint8_t kServiceIAm = 0;
inline constexpr std::uint8_t kServiceWhoIs = 8;

// The APDU a datagram carries, through its NPDU; an empty view for a successful BVLC-Result
// (and for an NPDU with nothing behind it). Octets past the BVLC length are ignored. Accepts
// BVLC-Result, Forwarded-NPDU (its original source skipped unread) and the two Original-NPDU
// functions; refuses every other function and a length below the header's own 4 octets.
base::Result<ByteView> UnwrapBVLC(ByteView datagram);
// The APDU behind an NPDU header. The addresses, the expecting-reply bit and the priority are
// passed over; a network-layer message is refused.
base::Result<ByteView> SkipNPDU(ByteView data);
// The octets of a MAC address written as text: every run of hexadecimal digits is one octet
// (its last two digits count), whatever separates the runs: "0A:00:00:05:BA:C0", "10.0.0.5".
Bytes ParseMAC(std::string_view text);

// One APDU's header. On a failure `pduType` is still set; for an Error, Reject or Abort the
// invoke id is the PDU's, so the caller can match the failure to its request.
struct APDU {
  std::uint8_t pduType = 0;
  std::uint8_t invokeId = 0;
  std::uint8_t service = 0;
  ByteView data;  // the service data (into the input); empty on a failure
  // Set on a failure: a short or segmented PDU, an unexpected type, or the device's Error,
  // Reject or Abort.
  std::optional<base::Error> error;
  // The class and code of an Error-PDU that parsed (then `error` is its ToError()).
  std::optional<APIError> deviceError;
};
APDU ParseAPDU(ByteView apdu);
// The class and code behind an Error-PDU's header (both application-tagged; their tags are not
// examined, and a value of another kind counts as 0); a failure wraps DecodeValue's error.
base::Result<APIError> ParseErrorPDU(ByteView data);

}  // namespace tarveloquin::protocols::bacnet
