#include "protocols/ber/ber.hpp"

namespace tarveloquin::protocols::ber {
namespace {

// The low five bits of an identifier octet that announce a tag number in the octets after it.
constexpr std::uint8_t kHighTagNumber = 0x1F;
// Long-form lengths take at most this many octets: 4 GiB, more than any datagram or message.
constexpr std::size_t kMaxLengthOctets = 4;

std::unexpected<DecodeError> Failed(Fault fault, unsigned tag = 0, bool highTag = false) {
  return std::unexpected(DecodeError{.fault = fault, .highTag = highTag, .tag = tag});
}

}  // namespace

std::expected<Length, DecodeError> DecodeLength(ByteView data) {
  if (data.empty()) return Failed(Fault::kShort);
  const std::uint8_t first = data[0];
  if (first < 0x80) return Length{.length = first, .used = 1};
  const std::size_t n = first & 0x7F;
  if (n == 0 || n > kMaxLengthOctets) {
    return std::unexpected(DecodeError{.fault = Fault::kLengthForm, .lengthOctet = first});
  }
  if (data.size() - 1 < n) return Failed(Fault::kShortLength);
  std::size_t length = 0;
  for (std::size_t i = 1; i <= n; ++i) length = (length << 8) | data[i];
  return Length{.length = length, .used = n + 1};
}

std::expected<Element, DecodeError> DecodeElement(ByteView data) {
  if (data.size() < 2) return Failed(Fault::kShort);
  unsigned tag = data[0];
  std::size_t pos = 1;
  const bool high = (data[0] & kHighTagNumber) == kHighTagNumber;
  if (high) {
    // A tag number above 127 would go on in a further octet; none of ours has one, and reading
    // the rest of such an identifier as a length would misplace every element after it.
    if ((data[1] & 0x80) != 0) return Failed(Fault::kLongTag, tag, true);
    if (data.size() < 3) return Failed(Fault::kShort, tag, true);
    tag = tag << 8 | data[1];
    pos = 2;
  }
  auto len = DecodeLength(data.subspan(pos));
  if (!len) {
    DecodeError err = len.error();
    err.tag = tag;
    err.highTag = high;
    return std::unexpected(err);
  }
  const std::size_t start = pos + len->used;
  const std::size_t available = data.size() - start;
  if (len->length > available) {
    return std::unexpected(DecodeError{.fault = Fault::kOverrun,
                                       .highTag = high,
                                       .tag = tag,
                                       .declared = len->length,
                                       .available = available});
  }
  return Element{
      .tag = tag, .content = data.subspan(start, len->length), .consumed = start + len->length};
}

void AppendLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  int k = 0;
  for (std::size_t v = length; v != 0; v >>= 8) ++k;
  out.push_back(static_cast<std::uint8_t>(0x80 + k));
  for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

void AppendTag(Bytes& out, unsigned tag) {
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
}

std::size_t HeaderSize(std::size_t length) {
  std::size_t size = 2;
  if (length >= 0x80) {
    for (std::size_t v = length; v != 0; v >>= 8) ++size;
  }
  return size;
}

void AppendElement(Bytes& out, unsigned tag, ByteView content) {
  AppendTag(out, tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes EncodeInteger(std::int64_t value) {
  if (value == 0) return Bytes{0x00};
  Bytes reversed;
  std::int64_t v = value;
  do {
    reversed.push_back(static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;  // arithmetic: a negative value keeps its sign
  } while (v != 0 && v != -1);
  const bool topSet = (reversed.back() & 0x80) != 0;
  if (value > 0 && topSet) reversed.push_back(0x00);
  if (value < 0 && !topSet) reversed.push_back(0xFF);
  return Bytes(reversed.rbegin(), reversed.rend());
}

Bytes EncodeUnsigned(std::uint64_t value) {
  if (value == 0) return Bytes{0x00};
  Bytes reversed;
  for (std::uint64_t v = value; v != 0; v >>= 8) reversed.push_back(static_cast<std::uint8_t>(v));
  if ((reversed.back() & 0x80) != 0) reversed.push_back(0x00);
  return Bytes(reversed.rbegin(), reversed.rend());
}

std::int64_t ReadSigned(ByteView content) {
  if (content.empty()) return 0;
  // Shifted as unsigned so that long contents drop their high octets without undefined shifts.
  std::uint64_t v = (content[0] & 0x80) != 0 ? ~std::uint64_t{0xFF} | content[0] : content[0];
  for (std::size_t i = 1; i < content.size(); ++i) v = (v << 8) | content[i];
  return static_cast<std::int64_t>(v);
}

std::uint64_t ReadUnsigned(ByteView content) {
  std::uint64_t v = 0;
  for (std::uint8_t b : content) v = (v << 8) | b;
  return v;
}

}  // namespace tarveloquin::protocols::ber
