#include "protocols/iec61850/ber.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

void AppendBerLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

}  // namespace

Bytes Enc(unsigned tag, ByteView contents) {
  Bytes out;
  out.reserve(contents.size() + 6);
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  const ByteView body = contents.first(std::min(contents.size(), kMaxContents));
  AppendBerLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes EncStr(unsigned tag, std::string_view text) {
  return Enc(tag, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes EncInt(unsigned tag, std::int64_t v) {
  std::uint8_t b[8];
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  int start = 0;
  // A leading byte is redundant when it only repeats the sign of the next one.
  while (start < 7 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xFF && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return Enc(tag, ByteView(b + start, 8 - static_cast<std::size_t>(start)));
}

Bytes EncUint(unsigned tag, std::uint64_t v) {
  std::uint8_t b[9];
  b[0] = 0;
  for (int i = 0; i < 8; ++i) b[i + 1] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  int start = 1;
  while (start < 8 && b[start] == 0) ++start;
  if (b[start] & 0x80) --start;
  return Enc(tag, ByteView(b + start, 9 - static_cast<std::size_t>(start)));
}

Bytes EncBool(unsigned tag, bool v) {
  const std::uint8_t b = v ? 0xFF : 0x00;
  return Enc(tag, ByteView(&b, 1));
}

Bytes Seq(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

base::Result<Decoded> DecodeOne(ByteView in) {
  if (in.size() < 2) return base::Fail("ber: truncated element");
  unsigned tag = in[0];
  std::size_t pos = 1;
  if ((tag & 0x1F) == 0x1F) {
    if (in.size() < 3) return base::Fail("ber: truncated high tag");
    tag = tag * 256 + in[1];
    pos = 2;
  }
  if (pos >= in.size()) return base::Fail("ber: element without length");
  std::size_t length = in[pos++];
  if (length >= 0x80) {
    const std::size_t count = length & 0x7F;
    if (count < 1 || count > 3 || in.size() - pos < count)
      return base::Fail("ber: bad long length");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[pos++];
  }
  const std::size_t remaining = in.size() - pos;
  if (length > remaining)
    return base::Failf("ber: element of {} bytes in {} remaining", length, remaining);
  return Decoded{{tag, in.subspan(pos, length)}, in.subspan(pos + length)};
}

DecodedAll DecodeAll(ByteView in) {
  DecodedAll out;
  while (!in.empty()) {
    auto one = DecodeOne(in);
    if (!one) {
      out.error = std::move(one.error());
      break;
    }
    out.elements.push_back(one->element);
    in = one->rest;
  }
  return out;
}

std::optional<ByteView> Child(ByteView in, unsigned tag) {
  for (const Tlv& t : DecodeAll(in).elements) {
    if (t.tag == tag) return t.value;
  }
  return std::nullopt;
}

std::int64_t DecInt(ByteView contents) {
  if (contents.empty()) return 0;
  std::uint64_t v = (contents[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : contents) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::uint64_t DecUint(ByteView contents) {
  std::uint64_t v = 0;
  for (std::uint8_t b : contents) v = (v << 8) | b;
  return v;
}

}  // namespace tarveloquin::protocols::iec61850
