// SNMP protocol data units (version 1, and the version 2c/3 PDUs), variable bindings with their
// value types, the community message of versions 1 and 2c, the version 1 Trap-PDU, and the names
// users see for value types, error statuses and generic traps.
//
// Decoders return the first error met and no partial record; they compare no version, community
// or request id with anything (that is for the client and the receiver). Encoders do not fail: a
// value that cannot be written goes out as NULL. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/snmp/ber.hpp"

namespace tarveloquin::protocols::snmp {

// PDU tags.
inline constexpr std::uint8_t kGetRequest = 0xA0;
inline constexpr std::uint8_t kGetNextRequest = 0xA1;
inline constexpr std::uint8_t kResponse = 0xA2;
inline constexpr std::uint8_t kSetRequest = 0xA3;
inline constexpr std::uint8_t kTrapV1 = 0xA4;
inline constexpr std::uint8_t kGetBulkRequest = 0xA5;
inline constexpr std::uint8_t kInformRequest = 0xA6;
inline constexpr std::uint8_t kTrapV2 = 0xA7;
inline constexpr std::uint8_t kReport = 0xA8;

// Value tags of the application and context classes.
inline constexpr std::uint8_t kTagIpAddress = 0x40;
inline constexpr std::uint8_t kTagCounter32 = 0x41;
inline constexpr std::uint8_t kTagGauge32 = 0x42;
inline constexpr std::uint8_t kTagTimeTicks = 0x43;
inline constexpr std::uint8_t kTagOpaque = 0x44;
inline constexpr std::uint8_t kTagCounter64 = 0x46;
inline constexpr std::uint8_t kTagNoSuchObject = 0x80;
inline constexpr std::uint8_t kTagNoSuchInstance = 0x81;
inline constexpr std::uint8_t kTagEndOfMibView = 0x82;

// Message versions of the community message.
inline constexpr std::int64_t kVersion1 = 0;
inline constexpr std::int64_t kVersion2c = 1;

// One variable binding. `tag` decides how the value is written and read; `type` is its name
// (ValueTypeName), set by the decoder. Which of the value fields count follows from the tag:
// INTEGER `intValue`; the counter, gauge and time-tick types `uintValue` (up to 64 bits);
// OCTET STRING and Opaque `bytes` and the same octets as `str`; OBJECT IDENTIFIER `str` (dotted
// text); IpAddress `bytes`, and `str` as a dotted quad when it holds exactly four octets.
struct VarBind {
  OID oid;
  std::uint8_t tag = 0;
  std::string type;
  std::int64_t intValue = 0;
  std::uint64_t uintValue = 0;
  Bytes bytes;
  std::string str;

  // True for noSuchObject, noSuchInstance and endOfMibView.
  bool IsException() const;
  // The value as a number for "integer" and the four unsigned types; {0, false} otherwise.
  std::pair<double, bool> Number() const;
  // The value as text: `str` for texts, OIDs and addresses, "null" for NULL, the number ("%g")
  // for numbers, and the type name for everything else ("opaque", "noSuchObject").
  std::string String() const;
};

// {"oid": [arcs], "type": ..., "int": ..., "uint": ..., "string": ...}; the last three left out
// when zero or empty.
base::Json ToJson(const VarBind& binding);

// One PDU. GetBulkRequest carries `nonRepeaters` and `maxRepetitions` where every other PDU
// carries `errorStatus` and `errorIndex`.
struct Pdu {
  std::uint8_t type = 0;
  std::int32_t requestId = 0;
  std::int64_t errorStatus = 0;
  std::int64_t errorIndex = 0;
  std::int64_t nonRepeaters = 0;
  std::int64_t maxRepetitions = 0;
  std::vector<VarBind> varBinds;
};

// A decoded version 1 Trap-PDU. `agentAddr` is the agent-addr content as received; `timeStamp`
// the agent's sysUpTime in hundredths of a second.
struct TrapV1 {
  OID enterprise;
  Bytes agentAddr;
  std::int64_t genericTrap = 0;
  std::int64_t specificTrap = 0;
  std::uint64_t timeStamp = 0;
  std::vector<VarBind> varBinds;
};

// A community message as received. `pdu` points into the datagram.
struct CommunityMessage {
  std::int64_t version = 0;
  std::string community;
  ByteView pdu;
};

// A Response with a non-zero error status: `index` is 1-based as received; `oid` is the name of
// the binding the index points at, when there is one.
struct StatusError {
  std::int64_t status = 0;
  std::int64_t index = 0;
  std::optional<OID> oid;

  // "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)", or without the OID.
  std::string Error() const;
};
// The kind of the error that ToError gives, so a caller can tell an agent's refusal.
inline constexpr base::ErrorKind kAgentStatus{"snmp agent status"};
base::Error ToError(const StatusError& err);

// Names: "integer", "octet-string" ... or "tag-0x%02X"; "noError" ... or "status-%d";
// "coldStart" ... "enterpriseSpecific" or "" for a generic trap outside the table.
std::string ValueTypeName(std::uint8_t tag);
std::string ErrorStatusName(std::int64_t status);
std::string_view GenericTrapName(std::int64_t genericTrap);

// The encoded binding: SEQUENCE { name, value }.
Bytes EncodeVarBind(const VarBind& binding);
// The binding at the start of `data`; `consumed` (when given) gets its length.
base::Result<VarBind> DecodeVarBind(ByteView data, std::size_t* consumed = nullptr);

// The encoded PDU. For GetBulkRequest the error status and index are ignored and `nonRepeaters`
// and `maxRepetitions` written; for every other tag the reverse.
Bytes EncodePDU(std::uint8_t type, std::int32_t requestId, std::int64_t errorStatus,
                std::int64_t errorIndex, std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                const std::vector<VarBind>& bindings);
inline Bytes EncodePDU(const Pdu& pdu) {
  return EncodePDU(pdu.type, pdu.requestId, pdu.errorStatus, pdu.errorIndex, pdu.nonRepeaters,
                   pdu.maxRepetitions, pdu.varBinds);
}
// The PDU at the start of `data`, whatever its tag.
base::Result<Pdu> DecodePDU(ByteView data);
// The version 1 Trap-PDU at the start of `data`.
base::Result<TrapV1> DecodeTrapV1(ByteView data);

// SEQUENCE { version, community, the PDU octets unchanged }.
Bytes EncodeCommunityMessage(std::int64_t version, std::string_view community, ByteView pdu);
base::Result<CommunityMessage> DecodeCommunityMessage(ByteView datagram);
// `pdu` would point into a buffer about to go.
base::Result<CommunityMessage> DecodeCommunityMessage(Bytes&& datagram) = delete;

}  // namespace tarveloquin::protocols::snmp
