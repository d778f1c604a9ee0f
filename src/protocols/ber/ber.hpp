// The Basic Encoding Rules as SNMP and MMS use them: an identifier of one octet, or of two in the
// high-tag-number form (tag numbers 31-127); definite lengths in the short form or the long form
// with one to four length octets; integer contents in two's complement. SNMP and MMS read and
// write every element through these functions; the protocols' own layers (object identifiers,
// the MMS services) sit on top.
//
// Decoders work on input held in memory, return views into it (the caller keeps the input alive)
// and check every length against the octets that are there before using it. They keep no texts:
// a fault says what was wrong and each protocol words it its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tarveloquin::protocols::ber {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// What made an element unreadable.
enum class Fault : std::uint8_t {
  kShort,        // fewer octets than the identifier and one length octet
  kLongTag,      // a tag number past 127 (a second subsequent identifier octet)
  kLengthForm,   // the indefinite form, or more than four length octets
  kShortLength,  // the long form's length octets cut off
  kOverrun,      // more content declared than follows
};

struct DecodeError {
  Fault fault = Fault::kShort;
  bool highTag = false;          // the first octet announced the high-tag-number form
  unsigned tag = 0;              // the identifier, once read (kLengthForm on: always)
  std::uint8_t lengthOctet = 0;  // kLengthForm: the first length octet
  std::size_t declared = 0;      // kOverrun: the content length declared
  std::size_t available = 0;     // kOverrun: the octets that follow the length
};

// A length field: the length and how many octets the field took.
struct Length {
  std::size_t length = 0;
  std::size_t used = 0;
};

// One element at the start of some input. `tag` is the identifier octet, or the two octets of
// the high-tag-number form as one number (0xBF2A); `content` points into the input; `consumed`
// counts identifier, length and content.
struct Element {
  unsigned tag = 0;
  ByteView content;
  std::size_t consumed = 0;
};

// The length field at the start of `data` (kShort when it is empty). Leading zero octets of the
// long form are accepted.
std::expected<Length, DecodeError> DecodeLength(ByteView data);
// The element at the start of `data`; octets after it are the caller's.
std::expected<Element, DecodeError> DecodeElement(ByteView data);
// The element would point into a buffer about to go: keep the buffer in a variable.
std::expected<Element, DecodeError> DecodeElement(Bytes&& data) = delete;

// Appends a length field in the shortest definite form; never cuts a length.
void AppendLength(Bytes& out, std::size_t length);
// Appends the identifier: one octet, or two for a tag above 0xFF (the high-tag-number form).
void AppendTag(Bytes& out, unsigned tag);
// Appends identifier, length and content.
void AppendElement(Bytes& out, unsigned tag, ByteView content);
// The octets that a one-octet identifier and the length field of `length` content octets take.
std::size_t HeaderSize(std::size_t length);

// The content of an INTEGER: the fewest two's-complement octets (0 is one 00 octet).
Bytes EncodeInteger(std::int64_t value);
// The content of an unsigned number: big-endian without leading zero octets, with a 00 in front
// when the top bit would otherwise be set; 0 is one 00 octet.
Bytes EncodeUnsigned(std::uint64_t value);
// INTEGER content with its sign; empty content reads 0. Any number of octets: beyond eight only
// the low 64 bits are kept, so callers that take outside integers check the length first.
std::int64_t ReadSigned(ByteView content);
// Content without sign; empty content reads 0; only the low 64 bits are kept.
std::uint64_t ReadUnsigned(ByteView content);

}  // namespace tarveloquin::protocols::ber
