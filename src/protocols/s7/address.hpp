// S7 addresses written the Siemens way (DB1.DBW20, M10.3, IW0, QB2, T5, C3; German E, A and Z
// too) and the area codes the client puts on the wire.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::s7 {

inline constexpr std::string_view kProtocol = "siemens-s7";

using Area = std::uint8_t;
inline constexpr Area kInputs = 0x81;
inline constexpr Area kOutputs = 0x82;
inline constexpr Area kFlags = 0x83;
inline constexpr Area kDataBlocks = 0x84;
inline constexpr Area kCounters = 0x1C;
inline constexpr Area kTimers = 0x1D;

// The wire fields' limits: a 16-bit data block number and a 24-bit bit address.
inline constexpr std::int64_t kMaxDB = 65535;
inline constexpr std::int64_t kMaxByte = 2097151;
inline constexpr std::int64_t kMaxTimerCounter = 16777215;

inline bool IsTimerCounter(Area a) { return a == kCounters || a == kTimers; }

struct Addr {
  Area area = 0;
  int db = 0;
  int byte = 0;  // for a timer or counter its number
  int bit = 0;
  int size = 0;  // bytes: 1 bit or byte, 2 word, 4 double word; 0 timer or counter
  bool isBit = false;
  bool isTC = false;
  bool operator==(const Addr&) const = default;
};

base::Result<Addr> ParseAddr(std::string_view text);

// The register words a read of the address gives: two for a double word, one for everything else
// (a bit reads as 0 or 1, a byte in the low half of its word, a timer or counter as its word).
int ReadWords(const Addr& a);

// Whether a value of `type` fits what the address reads, as the codec will decode it; else, in
// the address's own terms, "DB10.DBW0 is 2 bytes wide; float32 needs 4". `text` is the address as
// written. A narrower type than the address is left alone here: it reads, and writes say why not.
base::Status CheckWidth(std::string_view text, const Addr& a, tags::DataType type);
// No error for inputs, outputs, flags and data blocks.
base::Status CheckByteArea(Area area);

}  // namespace tarveloquin::protocols::s7
