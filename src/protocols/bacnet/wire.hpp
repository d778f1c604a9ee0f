// The one bounds-checked reader and the one writer every BACnet field goes through. Numbers are
// big-endian. A read that finds too few octets returns nothing and leaves the position where it
// was, so the caller words the failure; nothing here reads past its input or allocates for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarveloquin::protocols::bacnet {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }
  // The octets from the position to the end, without moving.
  ByteView Rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> U8();
  std::optional<std::uint16_t> U16();
  std::optional<std::uint32_t> U32();
  // The next `n` octets as a view into the input.
  std::optional<ByteView> Take(std::size_t n);
  // Moves past `n` octets; false (and no move) when fewer remain.
  bool Skip(std::size_t n);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Appends to a buffer the caller owns.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void Append(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // The low `width` octets of `v` (1-4), most significant first.
  void UintN(std::uint32_t v, std::size_t width);

 private:
  Bytes& out_;
};

// The fewest octets (1-4) that hold an unsigned value, and a two's-complement signed one.
std::size_t UnsignedWidth(std::uint32_t v);
std::size_t SignedWidth(std::int32_t v);

}  // namespace tarveloquin::protocols::bacnet
