// FINS command and response frames (memory area read 01 01, write 01 02 and multiple memory area
// read 01 04), and the FINS/TCP
// packets that carry them over a stream: "FINS", a length, a command and an error code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/fins/address.hpp"

namespace tarveloquin::protocols::fins {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kMemoryRead = 0x0101;
inline constexpr std::uint16_t kMemoryWrite = 0x0102;
inline constexpr std::uint16_t kMultipleRead = 0x0104;
inline constexpr std::uint16_t kControllerStatusRead = 0x0601;
// The most items one multiple memory area read carries.
inline constexpr int kMaxMultipleItems = 167;

// Response bytes before the data: the 10-byte header, the command code and the end code.
inline constexpr std::size_t kResponseFixed = 14;
// The largest datagram or serial response read.
inline constexpr std::size_t kMaxResponse = 2048;

// FINS/TCP.
inline constexpr std::size_t kTcpHeaderSize = 16;
inline constexpr std::uint32_t kTcpNodeRequest = 0;
inline constexpr std::uint32_t kTcpNodeResponse = 1;
inline constexpr std::uint32_t kTcpFrame = 2;
// The largest length field accepted (command and error code, then the payload); a longer one drops
// the link unread.
inline constexpr std::uint32_t kMaxTcpLength = 2056;

struct Header {
  std::uint8_t da1 = 0;  // destination node
  std::uint8_t sa1 = 1;  // source node
  std::uint8_t sid = 0;  // service identifier
};

// Area code, word and bit of an address (the bit code and bit for a bit address).
std::array<std::uint8_t, 4> MemAddr(const Address& a);
Bytes BuildFins(const Header& h, std::uint16_t command, ByteView params);
Bytes BuildRead(const Header& h, const Address& a, std::uint16_t count);
Bytes BuildWrite(const Header& h, const Address& a, std::uint16_t count, ByteView data);
// The parameters of a memory area read or write: the address, the count, then the data.
Bytes MemoryParams(const Address& a, std::uint16_t count, ByteView data = {});
// The parameters of a multiple memory area read: each item's area code, word and bit. Its
// response data holds, for each item in turn, the area code and the word (two bytes) or the bit
// (one byte).
Bytes MultipleReadParams(std::span<const Address> items);
// The item values of a multiple memory area read's response data: a word, or a bit as 0 or 1.
base::Result<std::vector<std::uint16_t>> ParseMultipleRead(std::span<const Address> items,
                                                           ByteView data);

// The 16-byte FINS/TCP header of a packet with `payload` bytes after it.
std::array<std::uint8_t, kTcpHeaderSize> TcpHeader(std::uint32_t command, std::size_t payload);
// The node-address request (the client node 0: the server assigns one).
Bytes NodeAddressRequest();

struct TcpHead {
  std::uint32_t command = 0;
  std::size_t payload = 0;  // bytes after the header
};
// Checks the magic and bounds the length.
base::Result<TcpHead> ParseTcpHeader(ByteView header);

struct Nodes {
  std::uint8_t client = 0;
  std::uint8_t server = 0;
};
base::Result<Nodes> ParseNodeAddress(std::uint32_t command, ByteView payload);

// The text of a nonzero end code.
std::string_view EndCodeText(std::uint16_t code);
// The end code of a response long enough to carry one, without its relay and CPU error flags.
std::optional<std::uint16_t> EndCodeOf(ByteView response);
// Whether an end code says the command is not one the unit takes (undefined, or not supported
// by its model or version).
bool CommandRefused(std::uint16_t code);

// The SID and command code of a response, to match it to its request; nullopt when it is too
// short to carry them.
struct Echo {
  std::uint8_t sid = 0;
  std::uint16_t command = 0;
};
std::optional<Echo> EchoOf(ByteView response);

// The data of a response that completed normally.
base::Result<ByteView> ParseResponse(ByteView response);

// Runs every reply parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(ByteView data);

}  // namespace tarveloquin::protocols::fins
