#include "protocols/sparkplug/wire.hpp"

namespace tarveloquin::protocols::sparkplug {

base::Result<std::uint64_t> Decoder::Varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(base::Error("sparkplug: truncated varint"));
    const std::uint8_t b = data_[pos_++];
    const int shift = 7 * i;
    // The tenth byte lands at shift 63: only its lowest bit still fits.
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
  return std::unexpected(base::Error("sparkplug: varint too long"));
}

base::Result<FieldKey> Decoder::Key() {
  auto v = Varint();
  if (!v) return std::unexpected(std::move(v.error()));
  return FieldKey{.field = *v >> 3, .wireType = static_cast<std::uint32_t>(*v & 7)};
}

base::Result<ByteView> Decoder::Bytes() {
  auto n = Varint();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > Left()) {
    return std::unexpected(base::Error("sparkplug: truncated length-delimited field"));
  }
  ByteView out = data_.subspan(pos_, static_cast<std::size_t>(*n));
  pos_ += static_cast<std::size_t>(*n);
  return out;
}

base::Result<std::uint32_t> Decoder::Fixed32() {
  if (Left() < 4) return std::unexpected(base::Error("sparkplug: truncated 32-bit field"));
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 4;
  return v;
}

base::Result<std::uint64_t> Decoder::Fixed64() {
  if (Left() < 8) return std::unexpected(base::Error("sparkplug: truncated 64-bit field"));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
  pos_ += 8;
  return v;
}

base::Status Decoder::Skip(std::uint32_t wireType) {
  switch (wireType) {
    case 0: {
      auto v = Varint();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case 1: {
      auto v = Fixed64();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case 2: {
      auto v = Bytes();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case 5: {
      auto v = Fixed32();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    default:
      return std::unexpected(base::Errorf("sparkplug: unknown wire type {}", wireType));
  }
}

void PutVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutKey(Bytes& out, std::uint64_t field, WireType type) {
  PutVarint(out, (field << 3) | static_cast<std::uint64_t>(type));
}

void PutFixed32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutFixed64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutLengthDelimited(Bytes& out, std::uint64_t field, ByteView value) {
  PutKey(out, field, WireType::kLengthDelimited);
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void PutLengthDelimited(Bytes& out, std::uint64_t field, std::string_view value) {
  PutKey(out, field, WireType::kLengthDelimited);
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace tarveloquin::protocols::sparkplug
