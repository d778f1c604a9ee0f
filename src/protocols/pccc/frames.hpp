// PCCC inside EtherNet/IP: the typed logical read and write commands (protected, three address
// fields), the Execute PCCC request of the PCCC object that carries them, and the reply parsers
// with the controllers' status texts. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/pccc/address.hpp"

namespace tarveloquin::protocols::pccc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kCommand = 0x0F;         // CMD of the typed logical commands
inline constexpr std::uint8_t kReplyCommand = 0x4F;    // CMD of their replies
inline constexpr std::uint8_t kTypedRead = 0xA2;       // protected typed logical read, 3 fields
inline constexpr std::uint8_t kTypedWrite = 0xAA;      // protected typed logical write, 3 fields
inline constexpr std::uint8_t kExecutePccc = 0x4B;     // the PCCC object's service
inline constexpr std::uint8_t kExtendedStatus = 0xF0;  // STS that has an EXT STS byte after TNS
inline constexpr std::size_t kRequesterIdSize = 7;
inline constexpr std::size_t kMaxData = 0xFF;  // the byte size field is one byte

// The transaction number after `tns`: 65535 wraps to 0.
inline std::uint16_t NextTns(std::uint16_t tns) { return static_cast<std::uint16_t>(tns + 1); }

// The typed logical read of `byteSize` bytes at the address's element and sub-element.
Bytes BuildReadCmd(std::uint16_t tns, const Address& a, std::uint8_t byteSize);
// The typed logical write of `data` (at most 255 bytes) at the address's element and sub-element.
Bytes BuildWriteCmd(std::uint16_t tns, const Address& a, ByteView data);
// The Execute PCCC request carrying a command: the PCCC object's path and the requester ID.
Bytes ExecutePccc(ByteView command);

// The PCCC reply inside an Execute PCCC reply (the view points into `reply`).
base::Result<ByteView> ParsePCCCReply(ByteView reply);
// The data of a PCCC reply, or the controller's refusal in words.
base::Result<ByteView> ParseReply(ByteView reply);

std::string_view StsText(std::uint8_t sts);
std::string_view ExtStsText(std::uint8_t ext);

// Every reply parser over one input (the fuzz target's body).
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::pccc
