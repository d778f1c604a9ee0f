// EtherCAT frames: the datagrams a master sends around the ring and gets back answered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::ethercat {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kEtherType = 0x88A4;

// Command codes the master sends (and the broadcast write and logical commands it decodes).
enum Cmd : std::uint8_t {
  kAPRD = 1,
  kAPWR = 2,
  kFPRD = 4,
  kFPWR = 5,
  kBRD = 7,
  kBWR = 8,
  kLRD = 10,
  kLWR = 11,
  kLRW = 12,
};

struct Datagram {
  std::uint8_t cmd = 0;
  std::uint8_t idx = 0;
  std::uint16_t adp = 0;  // ring position (auto-increment) or station address
  std::uint16_t ado = 0;  // register offset
  std::uint32_t log = 0;  // logical address, instead of adp/ado for commands 10, 11 and 12
  Bytes data;
  std::uint16_t wkc = 0;
};

// The frame header and the datagrams one after another, bit 15 of the length word on every one
// but the last.
Bytes Encode(std::span<const Datagram> datagrams);
// The datagrams of a frame. Bytes behind the frame's length (Ethernet padding) are ignored. A
// datagram running past the frame fails with the ones decoded before it in `partial`.
base::Result<std::vector<Datagram>> Decode(std::span<const std::uint8_t> frame,
                                           std::vector<Datagram>* partial = nullptr);

// "APRD", "FPWR", ... or "command %d".
std::string CmdName(std::uint8_t cmd);

}  // namespace tarveloquin::protocols::ethercat
