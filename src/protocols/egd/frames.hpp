// Ethernet Global Data datagrams: the 32-octet header a producer puts before each exchange's data
// (little-endian), decoded into an Exchange.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::egd {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 32;

struct Exchange {
  std::uint8_t type = 0;
  std::uint8_t version = 0;
  std::uint16_t requestId = 0;
  std::string producerId;  // octets 4-7 as a dotted IPv4 address, octet 4 first
  std::uint32_t exchangeId = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t status = 0;
  std::string statusText;
  std::uint32_t configSignature = 0;
  Bytes data;          // a copy of the octets after the header
  std::string source;  // the sender, host:port
};

// Fails with "egd: datagram too short (%d bytes)" under 32 octets; nothing else is checked.
base::Result<Exchange> Decode(ByteView datagram, std::string_view source);

std::string_view StatusText(std::uint32_t status);

// Runs the decoder over `input` and checks what it returns; for the fuzz target and the mutation
// pass.
void FuzzDatagrams(ByteView input);

}  // namespace tarveloquin::protocols::egd
