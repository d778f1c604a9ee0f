// The two small vocabularies of Sparkplug B: the topic names of the "spBv1.0" namespace, parsed
// from every received message and built for every command and STATE message, and the data type
// codes carried in payloads, with their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::protocols::sparkplug {

inline constexpr std::string_view kNamespace = "spBv1.0";

// One Sparkplug topic split into its parts. `device` is empty for the node-level message types;
// `hostId` is used only when `type` is "STATE".
struct Topic {
  std::string group;
  std::string type;  // "NBIRTH", "DDATA", "STATE" ...
  std::string node;
  std::string device;
  std::string hostId;

  // The topic text: "spBv1.0/STATE/<host>" for STATE, else
  // "spBv1.0/<group>/<type>/<node>" followed by "/<device>" when there is a device.
  std::string String() const;
  bool IsDevice() const { return !device.empty(); }

  friend bool operator==(const Topic&, const Topic&) = default;
};

// Splits a topic text. Nothing when the text is not a Sparkplug B topic: another namespace, a
// level count that does not fit the message type, a device message without a device or a node
// message with one, or an unknown message type.
std::optional<Topic> ParseTopic(std::string_view topic);

// A Sparkplug B data type code as carried in the datatype fields of a payload. Any 32-bit code
// may arrive; the named ones are those of the schema up to PropertySetList.
enum class DataType : std::uint32_t {
  kUnknown = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
  kUuid = 15,
  kDataSet = 16,
  kBytes = 17,
  kFile = 18,
  kTemplate = 19,
  kPropertySet = 20,
  kPropertySetList = 21,
};

// The type's name ("Boolean", "PropertySetList"), or "DataType(<code>)" for a code without one.
std::string String(DataType type);

}  // namespace tarveloquin::protocols::sparkplug
