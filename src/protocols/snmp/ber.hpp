// SNMP's view of the Basic Encoding Rules (the shared codec in protocols/ber, with one-octet tags
// only and texts that start with "snmp: "), and the object identifier with its dotted text form.
// Every other file of the package reads and writes through these functions.
//
// The codec works on whole datagrams held in memory. Decoders return views into their input (the
// caller copies what it keeps) and check every length against the octets that are there before
// using it. No function keeps state.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/ber/ber.hpp"

namespace tarveloquin::protocols::snmp {

using ber::Bytes;
using ber::ByteView;

inline constexpr std::uint8_t kTagInteger = 0x02;
inline constexpr std::uint8_t kTagOctetString = 0x04;
inline constexpr std::uint8_t kTagNull = 0x05;
inline constexpr std::uint8_t kTagObjectId = 0x06;
inline constexpr std::uint8_t kTagSequence = 0x30;

using LengthField = ber::Length;

// One tag-length-content element at the start of some input. `content` points into that input;
// `consumed` counts tag, length field and content.
struct Element {
  std::uint8_t tag = 0;
  ByteView content;
  std::size_t consumed = 0;
};

// Reads the length field at the start of `data`: the short form, and the long form with one to
// four length octets (leading zero octets accepted); the indefinite form and longer fields are
// refused ("snmp: unsupported length encoding 0x85").
base::Result<LengthField> DecodeLength(ByteView data);

// Reads the element at the start of `data`; octets after it are left for the caller. SNMP's tags
// are one octet: an identifier in the high-tag-number form is read whole and refused, never
// taken as a tag followed by a length.
base::Result<Element> DecodeElement(ByteView data);
// The element would point into a buffer about to go: keep the buffer in a variable.
base::Result<Element> DecodeElement(Bytes&& data) = delete;

using ber::AppendElement;
using ber::AppendLength;
using ber::EncodeInteger;
using ber::EncodeUnsigned;
using ber::HeaderSize;
using ber::ReadSigned;
using ber::ReadUnsigned;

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
