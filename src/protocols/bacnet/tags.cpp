#include "protocols/bacnet/tags.hpp"

#include <bit>

namespace tarveloquin::protocols::bacnet {
namespace {

constexpr std::uint8_t kContextBit = 0x08;
constexpr std::uint8_t kExtendedLength = 5;
constexpr std::uint8_t kOpeningTag = 6;
constexpr std::uint8_t kClosingTag = 7;

// Content octets read as a big-endian number, keeping the low 32 bits; `signExtend` fills from
// the first octet's top bit.
std::uint32_t BigEndian32(ByteView c, bool signExtend) {
  std::uint32_t v = (signExtend && !c.empty() && (c[0] & 0x80) != 0) ? 0xFFFFFFFFu : 0;
  for (std::uint8_t b : c) v = v << 8 | b;
  return v;
}

base::Result<std::size_t> DecodeContent(const Tag& tag, ByteView content, Value& out) {
  const auto app = static_cast<AppTag>(tag.number);
  out.tag = app;
  switch (app) {
    case AppTag::kNull:
      break;
    case AppTag::kUnsigned:
    case AppTag::kEnumerated:
      out.uintValue = BigEndian32(content, false);
      break;
    case AppTag::kSigned:
      out.intValue = static_cast<std::int32_t>(BigEndian32(content, true));
      break;
    case AppTag::kReal:
      if (content.size() != 4)
        return base::Failf("bacnet: real must be 4 octets, got {}", content.size());
      out.realValue = std::bit_cast<float>(BigEndian32(content, false));
      break;
    case AppTag::kDouble: {
      if (content.size() != 8) {
        return base::Failf("bacnet: double must be 8 octets, got {}", content.size());
      }
      const std::uint64_t bits = std::uint64_t{BigEndian32(content.first(4), false)} << 32 |
                                 BigEndian32(content.subspan(4), false);
      out.doubleValue = std::bit_cast<double>(bits);
      break;
    }
    case AppTag::kOctetString:
    case AppTag::kDate:
    case AppTag::kTime:
      out.bytes.assign(content.begin(), content.end());
      break;
    case AppTag::kCharacterString:
      // The character-set octet is passed over unexamined; the rest is taken as it is.
      if (!content.empty()) out.str.assign(content.begin() + 1, content.end());
      break;
    case AppTag::kBitString:
      // The unused-bits count is dropped.
      if (!content.empty()) out.bytes.assign(content.begin() + 1, content.end());
      break;
    case AppTag::kObjectIdentifier:
      if (content.size() != 4) {
        return base::Failf("bacnet: object identifier must be 4 octets, got {}", content.size());
      }
      out.objectId = ObjectID::Decode(BigEndian32(content, false));
      break;
    default:
      return base::Failf("bacnet: unsupported application tag {}", tag.number);
  }
  return tag.headerLength + content.size();
}

}  // namespace

void EncodeTag(Bytes& buf, std::uint8_t number, bool context, std::uint32_t length) {
  Writer w(buf);
  std::uint8_t first = number < 15 ? static_cast<std::uint8_t>(number << 4) : 0xF0;
  if (context) first |= kContextBit;
  first |= length <= 4 ? static_cast<std::uint8_t>(length) : kExtendedLength;
  w.U8(first);
  if (number >= 15) w.U8(number);
  if (length <= 4) return;
  if (length <= 253) {
    w.U8(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    w.U8(254);
    w.U16(static_cast<std::uint16_t>(length));
  } else {
    w.U8(255);
    w.U32(length);
  }
}

void EncodeContextUnsigned(Bytes& buf, std::uint8_t number, std::uint32_t value) {
  const std::size_t width = UnsignedWidth(value);
  EncodeTag(buf, number, true, static_cast<std::uint32_t>(width));
  Writer(buf).UintN(value, width);
}

void EncodeContextObjectID(Bytes& buf, std::uint8_t number, ObjectID id) {
  EncodeTag(buf, number, true, 4);
  Writer(buf).U32(id.Encode());
}

base::Result<Tag> ReadTag(Reader& r) {
  Reader in = r;  // moved on only when the whole header reads
  const auto first = in.U8();
  if (!first) return base::Fail("bacnet: truncated tag");
  Tag tag;
  tag.context = (*first & kContextBit) != 0;
  if ((*first >> 4) < 15) {
    tag.number = static_cast<std::uint8_t>(*first >> 4);
  } else {
    const auto number = in.U8();
    if (!number) return base::Fail("bacnet: truncated extended tag number");
    tag.number = *number;
  }
  const std::uint8_t lvt = *first & 0x07;
  if (lvt == kExtendedLength) {
    const auto ext = in.U8();
    if (!ext) return base::Fail("bacnet: truncated extended length");
    if (*ext == 254) {
      const auto len = in.U16();
      if (!len) return base::Fail("bacnet: truncated 16-bit length");
      tag.length = *len;
    } else if (*ext == 255) {
      const auto len = in.U32();
      if (!len) return base::Fail("bacnet: truncated 32-bit length");
      tag.length = *len;
    } else {
      tag.length = *ext;
    }
  } else if (lvt == kOpeningTag) {
    tag.opening = true;
  } else if (lvt == kClosingTag) {
    tag.closing = true;
  } else {
    tag.length = lvt;
  }
  tag.headerLength = in.Position() - r.Position();
  r = in;
  return tag;
}

base::Result<Tag> DecodeTag(ByteView data) {
  Reader r(data);
  return ReadTag(r);
}

base::Status EncodeValue(Bytes& buf, const Value& value) {
  const auto number = static_cast<std::uint8_t>(value.tag);
  Writer w(buf);
  switch (value.tag) {
    case AppTag::kNull:
      w.U8(0x00);
      return {};
    case AppTag::kBoolean:
      EncodeTag(buf, number, false, value.boolValue ? 1 : 0);
      return {};
    case AppTag::kUnsigned:
    case AppTag::kEnumerated: {
      const std::size_t width = UnsignedWidth(value.uintValue);
      EncodeTag(buf, number, false, static_cast<std::uint32_t>(width));
      w.UintN(value.uintValue, width);
      return {};
    }
    case AppTag::kSigned: {
      const std::size_t width = SignedWidth(value.intValue);
      EncodeTag(buf, number, false, static_cast<std::uint32_t>(width));
      w.UintN(static_cast<std::uint32_t>(value.intValue), width);
      return {};
    }
    case AppTag::kReal:
      EncodeTag(buf, number, false, 4);
      w.U32(std::bit_cast<std::uint32_t>(value.realValue));
      return {};
    case AppTag::kDouble: {
      const auto bits = std::bit_cast<std::uint64_t>(value.doubleValue);
      EncodeTag(buf, number, false, 8);
      w.U32(static_cast<std::uint32_t>(bits >> 32));
      w.U32(static_cast<std::uint32_t>(bits));
      return {};
    }
    case AppTag::kOctetString:
      EncodeTag(buf, number, false, static_cast<std::uint32_t>(value.bytes.size()));
      w.Append(value.bytes);
      return {};
    case AppTag::kCharacterString:
      EncodeTag(buf, number, false, static_cast<std::uint32_t>(value.str.size() + 1));
      w.U8(0);  // ANSI X3.4 / UTF-8
      w.Append(ByteView(reinterpret_cast<const std::uint8_t*>(value.str.data()), value.str.size()));
      return {};
    case AppTag::kBitString:
      EncodeTag(buf, number, false, static_cast<std::uint32_t>(value.bytes.size() + 1));
      w.U8(0);  // unused bits
      w.Append(value.bytes);
      return {};
    case AppTag::kObjectIdentifier:
      EncodeTag(buf, number, false, 4);
      w.U32(value.objectId.Encode());
      return {};
    default:
      return base::Failf("bacnet: cannot encode application tag {}", String(value.tag));
  }
}

base::Result<std::size_t> DecodeValue(ByteView data, Value& out) {
  out = Value{};
  Reader r(data);
  auto tag = ReadTag(r);
  if (!tag) return base::Fail(std::move(tag.error()));
  if (tag->context) {
    return base::Failf("bacnet: expected an application tag, got context tag {}", tag->number);
  }
  if (tag->number == static_cast<std::uint8_t>(AppTag::kBoolean)) {
    out.tag = AppTag::kBoolean;
    out.boolValue = tag->length == 1;
    return tag->headerLength;
  }
  const auto content = r.Take(tag->length);
  if (!content) {
    return base::Failf("bacnet: {} declares {} bytes, {} available",
                       String(static_cast<AppTag>(tag->number)), tag->length, r.Remaining());
  }
  auto used = DecodeContent(*tag, *content, out);
  if (!used) out = Value{};
  return used;
}

}  // namespace tarveloquin::protocols::bacnet
