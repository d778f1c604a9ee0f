// Fetch/Write telegrams: the 16-byte request header in the S5 layout (FETCH alone, WRITE followed
// by its data) and the check of the acknowledgement a CP answers with. Pure functions over bytes;
// the client sends them in ISO-on-TCP data TPDUs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::fetchwrite {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kOpFetch = 0x05;
inline constexpr std::uint8_t kOpFetchAck = 0x06;
inline constexpr std::uint8_t kOpWrite = 0x03;
inline constexpr std::uint8_t kOpWriteAck = 0x04;

// The header of a request; db, start and length must fit their fields (the client checks).
Bytes BuildHeader(std::uint8_t op, std::uint8_t area, int db, int start, int length);
// A WRITE request: the header with op code 0x03, then the data.
Bytes BuildWrite(std::uint8_t area, int db, int start, int length, ByteView data);

struct Ack {
  std::uint8_t op = 0;
  std::uint8_t error = 0;
};
// The op code and error number of an acknowledgement: its first 16 bytes, beginning with "S5".
base::Result<Ack> ParseAck(ByteView reply);
// A non-zero error number as the PLC's error.
base::Error AckError(std::uint8_t number);

// Runs the reply parser over `input` and checks what it returns; for the fuzz target and the
// mutation pass.
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::fetchwrite
