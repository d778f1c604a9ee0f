// BER elements as MMS and the OSI upper layers use them: one- or two-byte identifiers, definite
// lengths of up to three length bytes, and decoding that never reads past its input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::iec61850 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The longest contents an element may carry (three length bytes).
inline constexpr std::size_t kMaxContents = 0xFFFFFF;

// One decoded element: the identifier (two bytes as one number in the high-tag form) and a view
// into the decoded buffer.
struct Tlv {
  unsigned tag = 0;
  ByteView value;
};

// The element of `tag` around `contents` (at most kMaxContents bytes).
Bytes Enc(unsigned tag, ByteView contents);
Bytes EncStr(unsigned tag, std::string_view text);
// Shortest two's-complement form, never empty.
Bytes EncInt(unsigned tag, std::int64_t v);
// Big-endian without leading zero bytes, a 00 in front when the top bit is set.
Bytes EncUint(unsigned tag, std::uint64_t v);
Bytes EncBool(unsigned tag, bool v);
// Already encoded elements one after the other, without a wrapper.
Bytes Seq(std::initializer_list<ByteView> parts);

struct Decoded {
  Tlv element;
  ByteView rest;
};
base::Result<Decoded> DecodeOne(ByteView in);
// Every element of `in`; on an error the elements before it are in `elements`.
struct DecodedAll {
  std::vector<Tlv> elements;
  std::optional<base::Error> error;
};
DecodedAll DecodeAll(ByteView in);
// The contents of the first element of `tag` among the elements of `in` (errors ignored).
std::optional<ByteView> Child(ByteView in, unsigned tag);
// Signed big-endian, the first byte sign-extended; empty gives 0. Only the last 8 bytes count:
// callers that take outside integers check the length first.
std::int64_t DecInt(ByteView contents);
std::uint64_t DecUint(ByteView contents);

}  // namespace tarveloquin::protocols::iec61850
