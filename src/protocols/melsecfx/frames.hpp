// FX programming-port frames: STX, an ASCII payload, ETX and a two-digit sum check (the sum of
// the payload and the ETX modulo 256, in upper-case hexadecimal). Reads are answered by a data
// frame, writes and forces by one ACK or NAK byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/melsecfx/address.hpp"

namespace tarveloquin::protocols::melsecfx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
// The most bytes one request reads or writes (a two-digit count).
inline constexpr int kMaxBytes = 0xFF;

std::string Checksum(std::string_view payloadAndEtx);
std::string Frame(std::string_view payload);

std::string BuildReadAt(int byteAddr, int count);
std::string BuildReadWords(const Address& a, int count);
std::string BuildWriteWords(const Address& a, std::span<const std::uint8_t> data);
std::string BuildForceBit(const Address& a, bool on);

// The data bytes of a whole read reply (STX to the second checksum digit).
base::Result<Bytes> ParseReadReply(std::string_view reply);
// Bit k of the result is bit (firstBit + k) of the data, least significant first.
base::Result<std::vector<bool>> BitsOf(const BitPlan& plan, std::span<const std::uint8_t> data,
                                       int count);

// Runs every reply parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(std::span<const std::uint8_t> data);

}  // namespace tarveloquin::protocols::melsecfx
