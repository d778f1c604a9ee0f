// BER elements as MMS and the OSI upper layers use them, on the shared codec (protocols/ber):
// one- or two-byte identifiers, definite lengths, and decoding that never reads past its input.
// These are MMS's conveniences over it (elements built as values, children found by tag) and its
// texts, which start with "ber: ".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/ber/ber.hpp"

namespace tarveloquin::protocols::iec61850 {

using ber::Bytes;
using ber::ByteView;

// One decoded element: the identifier (two bytes as one number in the high-tag form) and a view
// into the decoded buffer.
struct Tlv {
  unsigned tag = 0;
  ByteView value;
};

// The element of `tag` around `contents`, whatever their length (never cut).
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
inline std::int64_t DecInt(ByteView contents) { return ber::ReadSigned(contents); }
inline std::uint64_t DecUint(ByteView contents) { return ber::ReadUnsigned(contents); }

}  // namespace tarveloquin::protocols::iec61850
