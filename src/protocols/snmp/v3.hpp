// SNMP version 3 messages: the message wrapper with the user-based security parameters and the
// scoped PDU, built with authentication and privacy applied, and read up to the point where the
// caller checks and decrypts them; and the reasons an agent gives in a Report PDU.
//
// Every function is free of state and may run on any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/usm.hpp"

namespace tarveloquin::protocols::snmp {

inline constexpr std::int64_t kVersion3 = 3;
inline constexpr std::int32_t kMaxMessageSize = 65535;
inline constexpr std::int64_t kSecurityModelUsm = 3;

// msgFlags bits.
inline constexpr std::uint8_t kFlagAuth = 0x01;
inline constexpr std::uint8_t kFlagPriv = 0x02;
inline constexpr std::uint8_t kFlagReportable = 0x04;

// A received message as read. `data` is the encrypted scoped PDU when `encrypted`, else the
// plaintext scoped PDU with whatever follows it in the message. `authOffset` is where the content
// of msgAuthenticationParameters lies in the datagram, for VerifyAuth.
struct V3Message {
  std::int32_t msgID = 0;
  std::int32_t maxSize = 0;
  std::uint8_t flags = 0;
  std::int64_t securityModel = 0;
  UsmParams params;
  Bytes data;
  bool encrypted = false;
  std::size_t authOffset = 0;
};

// A scoped PDU as read; `pdu` points into the input.
struct ScopedPdu {
  Bytes contextEngineID;
  std::string contextName;
  ByteView pdu;
};

// The msgSecurityParameters element: an OCTET STRING around the UsmSecurityParameters SEQUENCE.
Bytes EncodeUSMParams(const UsmParams& params);
// The security parameters from the msgSecurityParameters element at the start of `data`.
base::Result<UsmParams> DecodeUSMParams(ByteView data);

// SEQUENCE { contextEngineID, contextName, the PDU octets }.
Bytes BuildScopedPDU(ByteView contextEngineID, std::string_view contextName, ByteView pdu);
// Octets after the SEQUENCE (DES padding) are ignored.
base::Result<ScopedPdu> ParseScopedPDU(ByteView data);
// `pdu` would point into a buffer about to go.
base::Result<ScopedPdu> ParseScopedPDU(Bytes&& data) = delete;

// Builds a message at the sender's security level (exactly "authPriv" encrypts; "authNoPriv"
// and "authPriv" authenticate; anything else goes plain). Fails only when encryption fails, and
// then nothing is built.
base::Result<Bytes> BuildV3Message(std::int32_t msgID, std::int32_t maxSize, ByteView authKey,
                                   ByteView privKey, bool reportable, const USMConfig& user,
                                   UsmParams params, ByteView scopedPdu);

// Reads a received datagram without checking or decrypting it: the caller calls VerifyAuth with
// the whole datagram, DecryptScopedPDU, then ParseScopedPDU.
base::Result<V3Message> ParseV3Message(ByteView datagram);

// What a Report PDU says: the first binding whose OID is a known usmStats counter names the
// reason; otherwise the first binding's OID; "snmp: agent returned an empty report" without any.
// The error carries kAgentReport.
inline constexpr base::ErrorKind kAgentReport{"snmp agent report"};
base::Error ReportError(const Pdu& report);

// The usmStats counters an agent reports, by their dotted OID ("" for any other OID).
std::string_view ReportReason(std::string_view oid);

}  // namespace tarveloquin::protocols::snmp
