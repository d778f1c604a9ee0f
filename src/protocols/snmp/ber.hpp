// The subset of the Basic Encoding Rules that SNMP messages use (definite lengths, one-octet tags),
// and the object identifier with its dotted text form. Every other file of the package reads and
// writes through these functions.
//
// The codec works on whole datagrams held in memory. Decoders return views into their input (the
// caller copies what it keeps) and check every length against the octets that are there before
// using it. Every error text starts with "snmp: ". No function keeps state.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::snmp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagObjectId = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;

// A length field as read: the length and how many octets the field took.
struct LengthField {
  std::size_t length = 0;
  std::size_t used = 0;
};

// One tag-length-content element at the start of some input. `content` points into that input;
// `consumed` counts tag, length field and content.
struct Element {
  std::uint8_t tag = 0;
  ByteView content;
  std::size_t consumed = 0;
};

// Reads the length field at the start of `data`. The short form, and the long form with one to
// four length octets (leading zero octets accepted); the indefinite form and longer fields are
// refused ("snmp: unsupported length encoding 0x85").
base::Result<LengthField> DecodeLength(ByteView data);

// Reads the element at the start of `data`; octets after it are left for the caller. The tag is
// taken as one octet, unchanged.
base::Result<Element> DecodeElement(ByteView data);
// The element would point into a buffer about to go: keep the buffer in a variable.
base::Result<Element> DecodeElement(Bytes&& data) = delete;

// Appends a length field in the shortest definite form.
void AppendLength(Bytes& out, std::size_t length);
// Appends tag, length and content.
void AppendElement(Bytes& out, std::uint8_t tag, ByteView content);
// The number of octets that tag and length field of an element with `length` content octets take.
std::size_t HeaderSize(std::size_t length);

// The content octets of an INTEGER: the fewest two's-complement octets (0 is one 00 octet).
Bytes EncodeInteger(std::int64_t value);
// The content of an unsigned number (counters, gauges, time ticks): big-endian without leading
// zero octets, with a 00 in front when the top bit would otherwise be set; 0 is one 00 octet.
Bytes EncodeUnsigned(std::uint64_t value);
// INTEGER content read with its sign; empty content reads 0. Any number of octets: beyond eight
// only the low 64 bits are kept.
std::int64_t ReadSigned(ByteView content);
// Content read without sign; empty content reads 0; only the low 64 bits are kept.
std::uint64_t ReadUnsigned(ByteView content);

// An object identifier: its arcs, each an unsigned 32-bit number.
struct OID {
  std::vector<std::uint32_t> arcs;

  // ".1.3.6.1": a dot before every arc; "." for no arcs.
  std::string String() const;
  // True when the first arcs equal all of `prefix`'s (an empty prefix is a prefix of every OID).
  bool HasPrefix(const OID& prefix) const;
  // -1, 0 or 1: arc by arc as unsigned numbers; a proper prefix is smaller.
  int Compare(const OID& other) const;

  bool operator==(const OID&) const = default;
  std::strong_ordering operator<=>(const OID& other) const { return Compare(other) <=> 0; }
};

// Parses "1.3.6.1" or ".1.3.6.1" (white space at both ends of the text and of each arc is
// dropped); at least two arcs, the first 0, 1 or 2, and the second below 40 when the first is 0
// or 1. Errors quote the text as passed.
base::Result<OID> ParseOID(std::string_view text);
// ParseOID then String, so every accepted spelling gives one key; on failure "<text>: <error>".
base::Result<std::string> CanonicalOID(std::string_view text);

// The content of an OBJECT IDENTIFIER; empty for fewer than two arcs.
Bytes EncodeOID(const OID& oid);
// The arcs of an OBJECT IDENTIFIER's content. An arc longer than 32 bits keeps its low 32 bits.
base::Result<OID> DecodeOID(ByteView content);

// A text as octets and back (the octets of a byte string are taken as they are).
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tarveloquin::protocols::snmp
