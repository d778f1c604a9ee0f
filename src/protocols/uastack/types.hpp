// The built-in types of the OPC UA binary encoding and their values.
//
// Strings, byte strings and XML elements are std::string; an empty one is written as the null
// value for byte strings and as a zero length for strings. A variant's element type says which
// of the shared C++ representations (std::string, std::int64_t for DateTime, std::uint32_t for
// StatusCode) a value stands for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::uastack {

enum class BuiltinType : std::uint8_t {
  kNull = 0,
  kBoolean = 1,
  kSByte = 2,
  kByte = 3,
  kInt16 = 4,
  kUInt16 = 5,
  kInt32 = 6,
  kUInt32 = 7,
  kInt64 = 8,
  kUInt64 = 9,
  kFloat = 10,
  kDouble = 11,
  kString = 12,
  kDateTime = 13,
  kGuid = 14,
  kByteString = 15,
  kXmlElement = 16,
  kNodeId = 17,
  kExpandedNodeId = 18,
  kStatusCode = 19,
  kQualifiedName = 20,
  kLocalizedText = 21,
  kExtensionObject = 22,
  kDataValue = 23,
  kVariant = 24,
  kDiagnosticInfo = 25,
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  static constexpr auto Fields() {
    return std::tuple{&Guid::data1, &Guid::data2, &Guid::data3, &Guid::data4};
  }
  friend bool operator==(const Guid&, const Guid&) = default;
  auto operator<=>(const Guid&) const = default;
};

// Text form "72962B91-FA75-4AE6-8D28-B404DC7DAF63".
std::string FormatGuid(const Guid& g);
base::Result<Guid> ParseGuid(std::string_view text);

struct NodeId {
  enum class Kind : std::uint8_t { kNumeric, kString, kGuid, kOpaque };
  std::uint16_t ns = 0;
  Kind kind = Kind::kNumeric;
  std::uint32_t numeric = 0;
  std::string text;  // the string identifier, or the opaque bytes
  Guid guid;

  static NodeId Numeric(std::uint16_t ns, std::uint32_t id) {
    NodeId n;
    n.ns = ns;
    n.numeric = id;
    return n;
  }
  static NodeId String(std::uint16_t ns, std::string id) {
    NodeId n;
    n.ns = ns;
    n.kind = Kind::kString;
    n.text = std::move(id);
    return n;
  }
  bool IsNull() const { return ns == 0 && kind == Kind::kNumeric && numeric == 0; }
  friend bool operator==(const NodeId& a, const NodeId& b) {
    if (a.ns != b.ns || a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::kNumeric:
        return a.numeric == b.numeric;
      case Kind::kGuid:
        return a.guid == b.guid;
      default:
        return a.text == b.text;
    }
  }
};

// Text form: "i=85", "ns=2;s=Pump.Speed", "ns=1;g=<guid>", "ns=3;b=<base64>".
std::string FormatNodeId(const NodeId& id);
base::Result<NodeId> ParseNodeId(std::string_view text);

struct ExpandedNodeId {
  NodeId nodeId;
  std::string namespaceUri;  // empty: none
  std::uint32_t serverIndex = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  std::uint16_t ns = 0;
  std::string name;
  static constexpr auto Fields() { return std::tuple{&QualifiedName::ns, &QualifiedName::name}; }
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  static LocalizedText Of(std::string t) { return LocalizedText{std::nullopt, std::move(t)}; }
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A structure carried by its encoding id; the body stays encoded (binary body, or XML text).
struct ExtensionObject {
  enum class Encoding : std::uint8_t { kNone = 0, kBinary = 1, kXml = 2 };
  NodeId typeId;
  Encoding encoding = Encoding::kNone;
  std::string body;
  friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

struct DiagnosticInfo;
struct DataValue;
struct Variant;

using Scalar = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t,
                            std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t,
                            float, double, std::string, Guid, NodeId, ExpandedNodeId, QualifiedName,
                            LocalizedText, ExtensionObject, std::shared_ptr<DataValue>,
                            std::shared_ptr<Variant>, std::shared_ptr<DiagnosticInfo>>;

struct Variant {
  BuiltinType type = BuiltinType::kNull;
  bool isArray = false;
  std::vector<Scalar> values;            // one value for a scalar, the elements of an array
  std::vector<std::int32_t> dimensions;  // only for multi-dimensional arrays

  bool IsEmpty() const { return type == BuiltinType::kNull; }
  const Scalar& Value() const { return values.front(); }

  static Variant Of(BuiltinType t, Scalar v) {
    Variant var;
    var.type = t;
    var.values.push_back(std::move(v));
    return var;
  }
  static Variant Boolean(bool v) { return Of(BuiltinType::kBoolean, v); }
  static Variant Int16(std::int16_t v) { return Of(BuiltinType::kInt16, v); }
  static Variant Int32(std::int32_t v) { return Of(BuiltinType::kInt32, v); }
  static Variant UInt32(std::uint32_t v) { return Of(BuiltinType::kUInt32, v); }
  static Variant Double(double v) { return Of(BuiltinType::kDouble, v); }
  static Variant String(std::string v) { return Of(BuiltinType::kString, std::move(v)); }
  static Variant DateTime(std::int64_t v) { return Of(BuiltinType::kDateTime, v); }
};

bool operator==(const Variant& a, const Variant& b);

struct DataValue {
  std::optional<Variant> value;
  std::optional<std::uint32_t> status;
  std::optional<std::int64_t> sourceTimestamp;
  std::optional<std::uint16_t> sourcePicoseconds;
  std::optional<std::int64_t> serverTimestamp;
  std::optional<std::uint16_t> serverPicoseconds;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolicId, namespaceUri, localizedText, locale;
  std::optional<std::string> additionalInfo;
  std::optional<std::uint32_t> innerStatusCode;
  std::shared_ptr<DiagnosticInfo> inner;
  friend bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b);
};

// The scalar type that stands for each built-in type in `Scalar`; false when `v` does not hold it.
bool ScalarFits(BuiltinType type, const Scalar& v);
// A scalar variant of `type`; fails when `v` is not that type's representation.
base::Result<Variant> MakeVariant(BuiltinType type, Scalar v);

// DateTime is 100-nanosecond ticks since 1601-01-01 UTC.
std::int64_t ToDateTime(base::Time t);
base::Time FromDateTime(std::int64_t ticks);

}  // namespace tarveloquin::protocols::uastack
