#include "protocols/bacnetdevice/properties.hpp"

#include <array>
#include <bit>

namespace tarveloquin::protocols::bacnetdevice {

namespace {

constexpr std::array<std::uint32_t, 10> kAnalogProperties{
    kPropObjectIdentifier, kPropObjectName, kPropObjectType,  kPropPresentValue, kPropDescription,
    kPropStatusFlags,      kPropEventState, kPropReliability, kPropOutOfService, kPropUnits};
constexpr std::array<std::uint32_t, 9> kValueProperties{
    kPropObjectIdentifier, kPropObjectName, kPropObjectType,  kPropPresentValue, kPropDescription,
    kPropStatusFlags,      kPropEventState, kPropReliability, kPropOutOfService};
constexpr std::array<std::uint32_t, 10> kBinaryInputProperties{
    kPropObjectIdentifier, kPropObjectName, kPropObjectType,  kPropPresentValue, kPropDescription,
    kPropStatusFlags,      kPropEventState, kPropReliability, kPropOutOfService, kPropPolarity};
constexpr std::array<std::uint32_t, 22> kDeviceProperties{
    kPropObjectIdentifier,
    kPropObjectName,
    kPropObjectType,
    kPropSystemStatus,
    kPropVendorName,
    kPropVendorIdentifier,
    kPropModelName,
    kPropFirmwareRevision,
    kPropApplicationSoftwareVersion,
    kPropLocation,
    kPropDescription,
    kPropProtocolVersion,
    kPropProtocolRevision,
    kPropProtocolServicesSupported,
    kPropProtocolObjectTypesSupported,
    kPropObjectList,
    kPropMaxApduLengthAccepted,
    kPropSegmentationSupported,
    kPropApduTimeout,
    kPropNumberOfApduRetries,
    kPropDeviceAddressBinding,
    kPropDatabaseRevision,
};

// A length of a bit string or character string after its tag octet: in the tag up to 4, then one
// octet up to 253, then two; beyond 65535 the standard's four.
void AppendLength(Bytes& out, std::uint8_t tagOctet, std::size_t length) {
  bacnet::Writer w(out);
  if (length <= 4) {
    w.U8(static_cast<std::uint8_t>(tagOctet | length));
  } else if (length <= 253) {
    w.U8(tagOctet | 5);
    w.U8(static_cast<std::uint8_t>(length));
  } else if (length <= 65535) {
    w.U8(tagOctet | 5);
    w.U8(254);
    w.U16(static_cast<std::uint16_t>(length));
  } else {
    w.U8(tagOctet | 5);
    w.U8(255);
    w.U32(static_cast<std::uint32_t>(length));
  }
}

Bytes& AppendTaggedUnsigned(Bytes& out, std::uint8_t tagOctet, std::uint32_t v) {
  std::size_t width = bacnet::UnsignedWidth(v);
  bacnet::Writer w(out);
  w.U8(static_cast<std::uint8_t>(tagOctet | width));
  w.UintN(v, width);
  return out;
}

}  // namespace

std::span<const std::uint32_t> PropertyList(std::uint16_t type) {
  switch (type) {
    case kTypeAnalogInput:
    case kTypeAnalogValue:
      return kAnalogProperties;
    case kTypeBinaryValue:
    case kTypeCharacterStringValue:
      return kValueProperties;
    case kTypeBinaryInput:
      return kBinaryInputProperties;
    default:
      return kDeviceProperties;
  }
}

bool IsOptionalProperty(std::uint32_t property) {
  return property == kPropDescription || property == kPropReliability || property == kPropLocation;
}

Bytes& AppendUnsigned(Bytes& out, std::uint32_t v) { return AppendTaggedUnsigned(out, 0x20, v); }

Bytes& AppendEnumerated(Bytes& out, std::uint32_t v) { return AppendTaggedUnsigned(out, 0x90, v); }

Bytes& AppendContextUnsigned(Bytes& out, std::uint8_t tag, std::uint32_t v) {
  return AppendTaggedUnsigned(out, static_cast<std::uint8_t>((tag << 4) | 0x08), v);
}

Bytes& AppendBoolean(Bytes& out, bool v) {
  out.push_back(v ? 0x11 : 0x10);
  return out;
}

Bytes& AppendBits(Bytes& out, std::span<const bool> flags) {
  std::size_t content = (flags.size() + 7) / 8;
  AppendLength(out, 0x80, content + 1);
  out.push_back(static_cast<std::uint8_t>(8 * content - flags.size()));
  std::size_t first = out.size();
  out.resize(first + content, 0);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out[first + i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
  }
  return out;
}

Bytes& AppendCharacterString(Bytes& out, std::string_view text) {
  AppendLength(out, 0x70, text.size() + 1);
  out.push_back(0x00);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes& AppendReal(Bytes& out, float v) {
  bacnet::Writer w(out);
  w.U8(0x44);
  w.U32(std::bit_cast<std::uint32_t>(v));
  return out;
}

Bytes& AppendObjectId(Bytes& out, std::uint32_t id) {
  bacnet::Writer w(out);
  w.U8(0xC4);
  w.U32(id);
  return out;
}

}  // namespace tarveloquin::protocols::bacnetdevice
