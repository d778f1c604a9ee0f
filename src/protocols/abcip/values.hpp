// The CIP atomic data types and the conversions between the controller's little-endian value
// bytes and the register codec's 16-bit words. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocols/abcip/address.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::abcip {

inline constexpr std::uint16_t kBool = 0x00C1;
inline constexpr std::uint16_t kSint = 0x00C2;
inline constexpr std::uint16_t kInt = 0x00C3;
inline constexpr std::uint16_t kDint = 0x00C4;
inline constexpr std::uint16_t kLint = 0x00C5;
inline constexpr std::uint16_t kUsint = 0x00C6;
inline constexpr std::uint16_t kUint = 0x00C7;
inline constexpr std::uint16_t kUdint = 0x00C8;
inline constexpr std::uint16_t kUlint = 0x00C9;
inline constexpr std::uint16_t kReal = 0x00CA;
inline constexpr std::uint16_t kLreal = 0x00CB;
inline constexpr std::uint16_t kStruct = 0x02A0;

// "DINT", "STRUCT" or "type 0x00D3".
std::string TypeName(std::uint16_t type);
bool IsAtomic(std::uint16_t type);
// The element size of an atomic type, 0 for any other.
int ElementSize(std::uint16_t type);

// The value bytes of a read as register words, most significant first (a SINT sign-extended).
base::Result<std::vector<std::uint16_t>> Words(std::uint16_t type, ByteView bytes);
// The value bytes of one element of `type` from a write request; nothing is cut.
base::Result<Bytes> EncodeForType(std::uint16_t type, const sources::WriteRequest& request);

}  // namespace tarveloquin::protocols::abcip
