#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnet {

std::optional<std::uint8_t> Reader::U8() {
  if (Remaining() < 1) return std::nullopt;
  return data_[pos_++];
}

std::optional<std::uint16_t> Reader::U16() {
  if (Remaining() < 2) return std::nullopt;
  const auto v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::optional<std::uint32_t> Reader::U32() {
  if (Remaining() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}

std::optional<ByteView> Reader::Take(std::size_t n) {
  if (Remaining() < n) return std::nullopt;
  const ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

bool Reader::Skip(std::size_t n) {
  if (Remaining() < n) return false;
  pos_ += n;
  return true;
}

void Writer::U16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::U32(std::uint32_t v) { UintN(v, 4); }

void Writer::UintN(std::uint32_t v, std::size_t width) {
  for (std::size_t i = width; i > 0; --i)
    out_.push_back(static_cast<std::uint8_t>(v >> (8 * (i - 1))));
}

std::size_t UnsignedWidth(std::uint32_t v) {
  if (v < 0x100) return 1;
  if (v < 0x10000) return 2;
  if (v < 0x1000000) return 3;
  return 4;
}

std::size_t SignedWidth(std::int32_t v) {
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -8388608 && v <= 8388607) return 3;
  return 4;
}

}  // namespace tarveloquin::protocols::bacnet
