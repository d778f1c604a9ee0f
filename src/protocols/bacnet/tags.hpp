// The tag encoding of BACnet's application layer: tag headers (application and context class,
// extended tag numbers and lengths, opening and closing tags) and one application-tagged datum
// to and from a `Value`. Encoders append to the caller's buffer; decoders read from the front of
// their input and say how many octets they used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnet {

// One tag header as read.
struct Tag {
  std::uint8_t number = 0;
  bool context = false;
  // The content length; for an application boolean its value; 0 for opening and closing tags.
  std::uint32_t length = 0;
  bool opening = false;
  bool closing = false;
  std::size_t headerLength = 0;  // octets of the header itself
};

// Appends a tag header: a number of 15 and more goes into an octet of its own, a length above 4
// into the extended-length octets (one octet to 253, 254 and 16 bits to 65535, 255 and 32 bits
// above). For an application boolean `length` is its value.
void EncodeTag(Bytes& buf, std::uint8_t number, bool context, std::uint32_t length);
// A context tag with an unsigned value in its fewest octets (1-4).
void EncodeContextUnsigned(Bytes& buf, std::uint8_t number, std::uint32_t value);
// A context tag of length 4 with the object identifier's wire form.
void EncodeContextObjectID(Bytes& buf, std::uint8_t number, ObjectID id);

// Reads one tag header from the front of `data`. The content is neither read nor checked for
// presence: callers compare what is left with headerLength + length.
base::Result<Tag> DecodeTag(ByteView data);
// The same through a reader, which moves past the header on success only.
base::Result<Tag> ReadTag(Reader& r);

// Appends `value` as one application-tagged datum. Dates, times and tags above 12 are refused
// and nothing is appended.
base::Status EncodeValue(Bytes& buf, const Value& value);
// Decodes one application-tagged datum from the front of `data` into `out` and returns the
// octets it used. On an error `out` is reset to a null and nothing was consumed.
base::Result<std::size_t> DecodeValue(ByteView data, Value& out);

}  // namespace tarveloquin::protocols::bacnet
