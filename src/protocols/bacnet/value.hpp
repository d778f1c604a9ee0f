// The BACnet value model shared by the client and the device: application tags, object types and
// identifiers, property identifiers, one application-tagged datum (`Value`), the device's error
// reply (`APIError`), their printed names and the two name parsers.
//
// Names print in the standard's lower-case hyphenated spelling; a number no table names prints
// in a numbered form ("object-type-130", "property-5000", "tag-13", "class-9", "code-99",
// "reason-64"), never as an error. The tables are constants: every function here may be called
// from any thread at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnet {

// Application tag numbers; any other number is carried as it is and prints "tag-%d".
enum class AppTag : std::uint8_t {
  kNull = 0,
  kBoolean = 1,
  kUnsigned = 2,
  kSigned = 3,
  kReal = 4,
  kDouble = 5,
  kOctetString = 6,
  kCharacterString = 7,
  kBitString = 8,
  kEnumerated = 9,
  kDate = 10,
  kTime = 11,
  kObjectIdentifier = 12,
};

// BACnet object types (10 bits on the wire); the named ones are those of the name table.
enum class ObjectType : std::uint16_t {
  kAnalogInput = 0,
  kAnalogOutput = 1,
  kAnalogValue = 2,
  kBinaryInput = 3,
  kBinaryOutput = 4,
  kBinaryValue = 5,
  kCalendar = 6,
  kCommand = 7,
  kDevice = 8,
  kEventEnrollment = 9,
  kFile = 10,
  kGroup = 11,
  kLoop = 12,
  kMultiStateInput = 13,
  kMultiStateOutput = 14,
  kNotificationClass = 15,
  kProgram = 16,
  kSchedule = 17,
  kAveraging = 18,
  kMultiStateValue = 19,
  kTrendLog = 20,
};

// BACnet property identifiers; the named ones are those of the name table.
enum class PropertyID : std::uint32_t {
  kAckedTransitions = 0,
  kAll = 8,
  kDescription = 28,
  kEventState = 36,
  kMaxApduLengthAccepted = 62,
  kObjectIdentifier = 75,
  kObjectList = 76,
  kObjectName = 77,
  kObjectType = 79,
  kOptional = 80,
  kOutOfService = 81,
  kPresentValue = 85,
  kPriorityArray = 87,
  kProtocolVersion = 98,
  kReliability = 103,
  kRelinquishDefault = 104,
  kRequired = 105,
  kSegmentationSupported = 107,
  kStatusFlags = 111,
  kSystemStatus = 112,
  kUnits = 117,
  kVendorIdentifier = 120,
  kLogBuffer = 131,
  kProtocolRevision = 139,
};

inline constexpr std::uint32_t kMaxInstance = 4194303;  // 22 bits

struct ObjectID {
  ObjectType type{};
  std::uint32_t instance = 0;

  // The 32-bit wire form: type << 22 | instance & 0x3FFFFF (a type above 1023 loses its high
  // bits).
  std::uint32_t Encode() const;
  // "analog-input:1", "object-type-130:7".
  std::string String() const;
  // The wire form read back: the upper 10 bits and the lower 22.
  static ObjectID Decode(std::uint32_t wire);

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

std::string String(AppTag tag);
std::string String(ObjectType type);
std::string String(PropertyID property);
std::string ErrorClassName(std::uint32_t errorClass);
std::string ErrorCodeName(std::uint32_t code);
std::string RejectReasonName(std::uint8_t reason);
std::string AbortReasonName(std::uint8_t reason);

// Name to number, exactly as written (lower case): the aliases ("ai", "pv", "name" ...) and the
// printed names.
std::optional<ObjectType> LookupObjectType(std::string_view name);
std::optional<PropertyID> LookupProperty(std::string_view name);

// "type:instance": the type a name, an alias or a number 0-1023, the instance 0-4194303; blanks
// around the text and its parts are ignored, case is not.
base::Result<ObjectID> ParseObjectID(std::string_view text);
// A property name, alias or number; the empty text is present-value.
base::Result<PropertyID> ParsePropertyID(std::string_view text);

// One application-tagged datum. `tag` says which field is meaningful; a Value of all zero
// fields is a null. Octet strings, bit strings (their octets, without the unused-bits count),
// dates and times (their four raw octets) are carried in `bytes`.
struct Value {
  AppTag tag = AppTag::kNull;
  bool boolValue = false;       // boolean
  std::uint32_t uintValue = 0;  // unsigned, enumerated
  std::int32_t intValue = 0;    // signed
  float realValue = 0;          // real
  double doubleValue = 0;       // double
  std::string str;              // character string
  Bytes bytes;                  // octet string, bit string, date, time
  ObjectID objectId;            // object identifier

  // The numeric reading: booleans 1 or 0, the integers, real (exactly widened) and double; none
  // for every other tag.
  std::optional<double> Number() const;
  // The printed form: "null", "true", numbers as "%v", the text, "analog-input:1", octets as
  // "% X", else the tag's name.
  std::string String() const;
  // {"tag":…, "bool":…, "uint":…, "int":…, "real":…, "double":…, "string":…, "bytes": Base64,
  //  "objectId":{"type":…,"instance":…}}; "tag" and "objectId" always, the others only when not
  // zero or empty.
  base::Json ToJson() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// The kind of the error a device returned in an Error-PDU (see APIError::ToError).
inline constexpr base::ErrorKind kDeviceError{"bacnet device error"};

// An Error-PDU's class and code.
struct APIError {
  std::uint32_t errorClass = 0;
  std::uint32_t code = 0;

  // "bacnet: device returned error object/unknown-object".
  std::string Message() const;
  // The message as an error of kind kDeviceError.
  base::Error ToError() const;

  friend bool operator==(const APIError&, const APIError&) = default;
};

}  // namespace tarveloquin::protocols::bacnet
