// The device's own encoders and the property lists of its objects. Unlike the client's encoder of
// the wire layer, these write the real unused-bits count of a bit string and lengths in at most
// two octets (texts of 65535 octets or more take the standard's 4-octet form and so make their
// answer too large, never a cut length).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnetdevice {

using bacnet::Bytes;

// The property identifiers the device answers.
enum Property : std::uint32_t {
  kPropAll = 8,
  kPropApduTimeout = 11,
  kPropApplicationSoftwareVersion = 12,
  kPropDescription = 28,
  kPropDeviceAddressBinding = 30,
  kPropEventState = 36,
  kPropFirmwareRevision = 44,
  kPropLocation = 58,
  kPropMaxApduLengthAccepted = 62,
  kPropModelName = 70,
  kPropNumberOfApduRetries = 73,
  kPropObjectIdentifier = 75,
  kPropObjectList = 76,
  kPropObjectName = 77,
  kPropObjectType = 79,
  kPropOptional = 80,
  kPropOutOfService = 81,
  kPropPolarity = 84,
  kPropPresentValue = 85,
  kPropProtocolObjectTypesSupported = 96,
  kPropProtocolServicesSupported = 97,
  kPropProtocolVersion = 98,
  kPropReliability = 103,
  kPropRequired = 105,
  kPropSegmentationSupported = 107,
  kPropStatusFlags = 111,
  kPropSystemStatus = 112,
  kPropUnits = 117,
  kPropVendorIdentifier = 120,
  kPropVendorName = 121,
  kPropProtocolRevision = 139,
  kPropDatabaseRevision = 155,
};

// The served object types by code.
inline constexpr std::uint16_t kTypeAnalogInput = 0;
inline constexpr std::uint16_t kTypeAnalogValue = 2;
inline constexpr std::uint16_t kTypeBinaryInput = 3;
inline constexpr std::uint16_t kTypeBinaryValue = 5;
inline constexpr std::uint16_t kTypeCharacterStringValue = 40;

// An object identifier: the type in the upper 10 bits, the instance in the lower 22.
constexpr std::uint32_t ObjectId(std::uint16_t type, std::uint32_t instance) {
  return (static_cast<std::uint32_t>(type) << 22) | (instance & 0x3FFFFFU);
}

// The properties of an object of one type, in the order all, required and optional answer them;
// any type that is not served gives the Device object's list.
std::span<const std::uint32_t> PropertyList(std::uint16_t type);
// description, reliability and location.
bool IsOptionalProperty(std::uint32_t property);

// Each appends one application-tagged value to `out`.
Bytes& AppendUnsigned(Bytes& out, std::uint32_t v);
Bytes& AppendEnumerated(Bytes& out, std::uint32_t v);
Bytes& AppendContextUnsigned(Bytes& out, std::uint8_t tag, std::uint32_t v);
Bytes& AppendBoolean(Bytes& out, bool v);
Bytes& AppendBits(Bytes& out, std::span<const bool> flags);
Bytes& AppendCharacterString(Bytes& out, std::string_view text);
Bytes& AppendReal(Bytes& out, float v);
Bytes& AppendObjectId(Bytes& out, std::uint32_t id);

}  // namespace tarveloquin::protocols::bacnetdevice
