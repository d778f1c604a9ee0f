// SRTP messages: the 56-octet initialisation, the read and write requests the client sends and
// the reply header it reads. Pure functions over bytes; the client sends them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/gesrtp/address.hpp"

namespace tarveloquin::protocols::gesrtp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 56;
// Octets 44 to 51 of a reply carry its data when nothing follows the header.
inline constexpr std::size_t kHeaderData = 8;
inline constexpr std::uint8_t kServiceRead = 0x04;
inline constexpr std::uint8_t kServiceWrite = 0x07;

// The initialisation message: 56 octets of 0.
Bytes BuildInit();
// The first octet of an initialisation reply; an error names any other value than 0x01.
base::Status CheckInit(ByteView reply);

// Where a read or write goes: selector, offset in the selector's unit and length in it (words for
// R, AI and AQ, octets for I and Q in byte mode).
struct Span {
  std::uint8_t code = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
};

// The span of `octets` octets from the address: words from word Num - 1, or octets from octet
// (Num - 1) / 8. Refuses what the 16-bit fields cannot carry.
base::Result<Span> SpanOf(const Address& a, std::size_t octets);

// A request of `service` with the sequence number in octets 2 and 30 and `data` after the header.
Bytes BuildRequest(std::uint8_t seq, std::uint8_t service, const Span& span, ByteView data = {});

// What the client reads of a reply header.
struct ReplyHeader {
  std::uint8_t seq = 0;                          // octet 2, the request's sequence number
  std::uint16_t following = 0;                   // octets 4-5: data octets after the header
  std::uint8_t major = 0;                        // octet 42
  std::uint8_t minor = 0;                        // octet 43
  std::array<std::uint8_t, kHeaderData> data{};  // octets 44-51
};
base::Result<ReplyHeader> ParseReplyHeader(ByteView header);

// The text of a major status.
std::string_view StatusText(std::uint8_t major);
// "gesrtp: PLC status 0xMM/0xmm: <text>".
base::Error StatusError(std::uint8_t major, std::uint8_t minor);

// Runs every reply parser over `input`; for the fuzz target and the mutation pass.
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::gesrtp
