// The protocol buffers wire format as the payload codec reads and writes it: base-128 varints,
// little-endian fixed fields and length-delimited values. Every read goes through one
// bounds-checked cursor, and a length is checked against what is left before it is used.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "protocols/sparkplug/value.hpp"

namespace tarveloquin::protocols::sparkplug {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

struct FieldKey {
  std::uint64_t field = 0;
  std::uint32_t wireType = 0;  // 0..7, as the key carried it
};

// A cursor over one message's bytes; used for one message by one caller. Views it returns point
// into the input.
class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t Left() const { return data_.size() - pos_; }

  // A base-128 varint. Bits beyond the 64th are dropped. "sparkplug: varint too long" after ten
  // bytes that all say another follows; "sparkplug: truncated varint" when the input ends inside.
  base::Result<std::uint64_t> Varint();
  // The next key as field number and wire type.
  base::Result<FieldKey> Key();
  // A length-delimited value, after its length was checked against the bytes left.
  base::Result<ByteView> Bytes();
  // Four or eight little-endian bytes.
  base::Result<std::uint32_t> Fixed32();
  base::Result<std::uint64_t> Fixed64();
  // Steps over one value of the wire type; "sparkplug: unknown wire type N" for 3, 4, 6 and 7.
  base::Status Skip(std::uint32_t wireType);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Appending writers. They cannot fail.
void PutVarint(Bytes& out, std::uint64_t v);
void PutKey(Bytes& out, std::uint64_t field, WireType type);
void PutFixed32(Bytes& out, std::uint32_t v);
void PutFixed64(Bytes& out, std::uint64_t v);
void PutLengthDelimited(Bytes& out, std::uint64_t field, ByteView value);
void PutLengthDelimited(Bytes& out, std::uint64_t field, std::string_view value);

}  // namespace tarveloquin::protocols::sparkplug
