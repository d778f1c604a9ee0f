// PROFINET DCP (the Discovery and basic Configuration Protocol, EtherType 0x8892): the frame
// codec and the station record built from the blocks of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/rawlink/rawlink.hpp"

namespace tarveloquin::protocols::profinet {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using rawlink::Mac;

inline constexpr std::uint16_t kDcpType = 0x8892;
inline constexpr std::uint16_t kVlanType = 0x8100;
inline constexpr Mac kDcpMulticast = {0x01, 0x0e, 0xcf, 0x00, 0x00, 0x00};
inline constexpr std::uint16_t kIdentifyRequestId = 0xFEFE;
inline constexpr std::uint16_t kIdentifyResponseId = 0xFEFF;
inline constexpr std::uint16_t kGetSetId = 0xFEFD;
inline constexpr std::uint8_t kServiceGet = 3;
inline constexpr std::uint8_t kServiceSet = 4;
inline constexpr std::uint8_t kServiceIdentify = 5;
inline constexpr std::uint8_t kRequest = 0;
inline constexpr std::uint8_t kResponseOk = 1;
inline constexpr std::uint8_t kResponseUnsupported = 5;

// One DCP block: `info` is the block info of a response block or the qualifier of a Set request
// block, 0 where the block carries neither; `data` the bytes after that word.
struct Block {
  std::uint8_t option = 0;
  std::uint8_t sub = 0;
  std::uint16_t info = 0;
  Bytes data;
};

struct DcpHeader {
  std::uint16_t frameId = 0;
  std::uint8_t serviceId = 0;
  std::uint8_t serviceType = 0;
  std::uint32_t xid = 0;
  std::uint16_t responseDelay = 0;  // in 10 ms units in requests; reserved in responses
};

struct DcpFrame {
  DcpHeader header;
  std::vector<Block> blocks;
};

// The DCP payload: the 12-byte header and the blocks, each with its info word when
// `withQualifier`, an odd block followed by one pad byte.
Bytes EncodeDCP(const DcpHeader& header, const std::vector<Block>& blocks, bool withQualifier);
// A DCP payload read back. Fewer than 12 bytes: "profinet: short DCP frame". A length that says
// more than the bytes hold is cut to them; bytes past the data length are ignored.
base::Result<DcpFrame> DecodeDCP(ByteView payload);
// The DCP payload of a received frame: the whole payload of EtherType 0x8892, or what follows a
// VLAN tag whose inner EtherType is 0x8892; nothing for any other frame.
std::optional<ByteView> DcpPayloadOf(const rawlink::Frame& frame);

// One station as DCP describes it.
struct Device {
  std::string mac;      // lower-case pairs joined by colons
  std::string station;  // name of station
  std::string vendor;   // type of station
  std::string ip, mask, gateway;
  bool ipSet = false;
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::string role;
  std::uint16_t instance = 0;
  std::string alias;
  bool ipConflict = false;
  bool notYetNamed = false;  // the station answered with an empty name
};

// The record of the station at `source` from the blocks it sent; a later block of one kind
// overwrites an earlier one, a block with too little data is skipped.
Device DeviceFromBlocks(ByteView source, const std::vector<Block>& blocks);
// "device,controller": the roles of the low four bits; "none" without any.
std::string RoleWords(std::uint8_t role);
// A hardware address written as six pairs joined by colons or hyphens, or as three dotted
// groups of four hexadecimal digits.
base::Result<Mac> ParseMAC(std::string_view text);

}  // namespace tarveloquin::protocols::profinet
