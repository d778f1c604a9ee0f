// DirectNET frames in the protocol's ASCII form: every header field and data byte travels as two
// upper-case hex characters, and the header and each data block close with a longitudinal check
// (the XOR of their characters) sent as two more.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::directnet {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kEtb = 0x17;
inline constexpr std::uint8_t kStation = 0x4E;  // "N", ahead of the station character

// Data characters per block; a transaction carries at most 255 full blocks and one partial, so
// fewer than 32768 bytes.
inline constexpr std::size_t kBlockChars = 256;
inline constexpr int kMaxBytes = 32767;

// A received block's check does not match its characters; the master asks for it again.
inline constexpr base::ErrorKind kLrcMismatch{"directnet: data block LRC does not match"};

std::string Hex2(std::uint8_t b);
std::uint8_t Lrc(std::string_view chars);
// Characters on the line for a byte count: two per byte.
inline int WireCount(int bytes) { return bytes * 2; }

// "N", the station character (station + 0x20), ENQ.
Bytes Enquiry(int slave);
// SOH, slave, direction ("0" read, "8" write), data type, address, block counts, master, ETB and
// the check of the 14 characters between SOH and ETB.
Bytes BuildHeader(int slave, bool write, std::uint8_t dataType, int address, int byteCount,
                  int masterId);

std::string EncodeData(ByteView data);
// STX, the characters, ETX (last) or ETB, and their check.
Bytes BuildDataBlock(std::string_view chars, bool last);
// The blocks of a write: 256 characters each, the last one 1 to 256 ending in ETX.
std::vector<Bytes> DataBlocks(ByteView data);

// "ETB" or "ETX".
std::string_view EndName(std::uint8_t terminator);

struct Block {
  Bytes data;
  bool last = false;  // ended in ETX
};
// A received block: STX, characters, terminator, two check characters.
base::Result<Block> ParseDataBlock(ByteView block);
base::Result<Bytes> DecodeData(std::string_view chars);

// Runs the block parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(ByteView data);

}  // namespace tarveloquin::protocols::directnet
