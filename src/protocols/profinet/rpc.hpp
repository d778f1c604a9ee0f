// PROFINET IO record reads without an application relation: one connectionless DCE RPC request
// (read implicit) over UDP per record, and the decoders of the records this client reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocols/profinet/dcp.hpp"

namespace tarveloquin::protocols::profinet {

using Uuid = std::array<std::uint8_t, 16>;  // in wire order

inline constexpr std::size_t kRpcHeaderSize = 80;
inline constexpr std::size_t kReadRequestSize = 84;
inline constexpr std::uint32_t kRecordLength = 4096;
inline constexpr std::uint16_t kOpReadImplicit = 5;

inline constexpr std::uint16_t kIndexIM0 = 0xAFF0;
inline constexpr std::uint16_t kIndexIM1 = 0xAFF1;
inline constexpr std::uint16_t kIndexRealIdentification = 0xF000;
inline constexpr std::uint16_t kIndexInputs = 0x8028;
inline constexpr std::uint16_t kIndexOutputs = 0x8029;

// The kind of a refused record access (a non-zero PNIOStatus): a refusal, not a network failure.
inline constexpr base::ErrorKind kPNIOError{"profinet: record access refused"};
// "profinet: the device refused the record access: <text> (PNIOStatus 0x....)", or without the
// text for an ErrorCode1 that has none.
base::Error PNIOError(std::uint32_t status);

// The object UUID of a device: DEA00000-6C97-11D1-8271-IIIIDDDDVVVV, in wire order.
Uuid ObjectUuid(std::uint16_t vendorId, std::uint16_t deviceId, std::uint16_t instance);
// The 80-byte RPC header (little-endian numbers).
Bytes RpcHeader(std::uint8_t packetType, const Uuid& object, const Uuid& activity,
                std::uint32_t sequence, std::uint16_t operation, std::uint16_t bodyLength);
// The 84-byte body of a read implicit request.
Bytes ReadImplicitRequest(std::uint32_t sequence, std::uint32_t api, std::uint16_t slot,
                          std::uint16_t subslot, std::uint16_t index, std::uint32_t recordLength);
// The record of a read implicit response to the request numbered `sequence`.
base::Result<Bytes> ParseReadImplicitResponse(ByteView datagram, std::uint32_t sequence);
// The error ParseReadImplicitResponse gives for an answer to another request.
inline constexpr base::ErrorKind kOtherRequest{"profinet: RPC response for another request"};
// The kind of an answer that does not read as the one asked for: a datagram cut short or of
// another form, a record of another block or shorter than its lengths say.
inline constexpr base::ErrorKind kUnreadRecord{"profinet: an answer that does not read"};
// The body of a record's block of `type`, after its header and version bytes.
base::Result<Bytes> BlockBody(ByteView record, std::uint16_t type);

struct IM0 {
  std::uint16_t vendorId = 0;
  std::string orderId;
  std::string serialNumber;
  std::uint16_t hardwareRevision = 0;
  std::string softwareRevision;
  std::uint16_t revisionCounter = 0;
  std::uint16_t profileId = 0;
  std::uint16_t profileType = 0;
  std::string imVersion;
  std::uint16_t imSupported = 0;
};

struct IM1 {
  std::string tagFunction;
  std::string tagLocation;
};

struct Submodule {
  std::uint16_t slot = 0;
  std::uint16_t subslot = 0;
  std::uint32_t moduleIdent = 0;
  std::uint32_t submoduleIdent = 0;
  std::uint32_t api = 0;
};

struct IOData {
  Bytes data;
  std::string hex;
  std::uint8_t iops = 0;
  std::uint8_t iocs = 0;
  bool good = false;
  std::string
      state;  // "good", "bad by subslot", "bad by slot", "bad by device", "bad by controller"
};

base::Result<IM0> DecodeIM0(ByteView record);
base::Result<IM1> DecodeIM1(ByteView record);
base::Result<std::vector<Submodule>> DecodeRealIdentification(ByteView record);
base::Result<IOData> DecodeIOData(ByteView record, bool outputs);

}  // namespace tarveloquin::protocols::profinet
