// S7CommPlus telegrams as pure functions: the variable-length integers, the telegram around a
// request or response, the integrity part of version-3 data, the request and response headers,
// the CreateObject of a plain session, GetMultiVariables by symbol with both reply layouts, and
// the value items of the value-type table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/s7plus/address.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::s7plus {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kTelegramId = 0x72;
inline constexpr std::uint8_t kVersionSetup = 0x01;
inline constexpr std::uint8_t kVersionData = 0x02;
inline constexpr std::uint8_t kVersionIntegrity = 0x03;
inline constexpr std::uint8_t kVersionKeepAlive = 0xFF;
inline constexpr std::uint16_t kCreateObject = 0x04CA;
inline constexpr std::uint16_t kGetMultiVariables = 0x054C;
inline constexpr std::size_t kHeaderSize = 13;

// A decoded variable-length integer and the bytes it took.
template <typename T>
struct Vlq {
  T value = 0;
  std::size_t used = 0;
};

// Appends `v` in the fewest 7-bit groups, most significant first.
void PutVaruint(Bytes& out, std::uint64_t v);
// At most 10 bytes; "s7plus: truncated varuint" when none of them ends the number.
base::Result<Vlq<std::uint64_t>> GetVaruint(ByteView in);
// The same, read as a two's-complement number of 7 bits a byte (up to 9 bytes).
base::Result<Vlq<std::int64_t>> GetVarint(ByteView in);

// 0x72, version, data length, data, then the trailer 0x72, version, 0, 0.
Bytes BuildTelegram(std::uint8_t version, ByteView data);

// A received telegram: its version and its data (the integrity part of version-3 data removed).
// A keep-alive (version 0xFF) has no data.
struct Frame {
  std::uint8_t version = 0;
  Bytes data;
};
base::Result<Frame> DecodeFrame(ByteView payload);
// Version-3 data without the integrity id and its 32-byte digest (skipped, never verified).
base::Result<ByteView> StripLeadingIntegrity(ByteView data);

// A request's data: opcode 0x31, function, sequence number, session id, body.
Bytes BuildRequest(std::uint16_t function, std::uint16_t seq, std::uint32_t session, ByteView body);
// The CreateObject of a plain session (sent with version 0x01).
Bytes BuildCreateObject(std::uint16_t seq);

struct Response {
  std::uint16_t function = 0;
  std::uint16_t seq = 0;
  std::uint32_t session = 0;
  ByteView body;  // points into the data parsed
};
base::Result<Response> ParseResponseData(ByteView data);

// Each item's value or its error, in item order.
using ItemResults = std::vector<base::Result<tags::AnyValue>>;

// The item count, then each symbol's length and bytes.
Bytes BuildGetMulti(std::span<const Item> items);
Bytes BuildGetMultiRequest(std::uint16_t seq, std::uint32_t session, std::span<const Item> items);
// The size of that request's data: one telegram carries at most kMaxRequestData bytes.
std::size_t GetMultiRequestSize(std::span<const Item> items);
// What one TPKT leaves for a request's data behind the data TPDU header and the telegram's header
// and trailer.
inline constexpr std::size_t kMaxRequestData = 65535 - 4 - 3 - 8;
// The reply: header check (its failure goes to every item), the primary layout, and the
// alternative layout when the primary one gave an item an error.
ItemResults ParseGetMultiReply(ByteView data, std::span<const Item> items);
// The primary layout on the body: per item a status byte, then its value item when it is 0.
ItemResults ParseGetMultiResponse(ByteView body, std::span<const Item> items);
// The alternative layout on the data from offset 9: a skipped byte, the return value, the value
// list and the error list; nullopt when the bytes do not fit it.
std::optional<ItemResults> ParseGetMultiV1(ByteView data, std::span<const Item> items);

// A value item (flags, datatype, value bytes) read as the type name; the value and the bytes used.
struct Decoded {
  tags::AnyValue value;
  std::size_t used = 0;
};
base::Result<Decoded> DecodeValue(std::string_view type, ByteView in);

// Runs every parser on `input` (the fuzz target's body).
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::s7plus
