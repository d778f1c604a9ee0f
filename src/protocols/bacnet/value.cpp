#include "protocols/bacnet/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <span>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

struct NameEntry {
  std::uint32_t number;
  std::string_view name;
};

constexpr NameEntry kObjectTypeNames[] = {
    {0, "analog-input"},
    {1, "analog-output"},
    {2, "analog-value"},
    {3, "binary-input"},
    {4, "binary-output"},
    {5, "binary-value"},
    {6, "calendar"},
    {7, "command"},
    {8, "device"},
    {9, "event-enrollment"},
    {10, "file"},
    {11, "group"},
    {12, "loop"},
    {13, "multi-state-input"},
    {14, "multi-state-output"},
    {15, "notification-class"},
    {16, "program"},
    {17, "schedule"},
    {18, "averaging"},
    {19, "multi-state-value"},
    {20, "trend-log"},
};

// Looked up before the printed names.
constexpr NameEntry kObjectTypeAliases[] = {
    {0, "ai"},  {1, "ao"},  {2, "av"},  {3, "bi"},  {4, "bo"},     {5, "bv"},
    {13, "mi"}, {14, "mo"}, {19, "mv"}, {8, "dev"}, {8, "device"}, {20, "tl"},
};

constexpr NameEntry kPropertyNames[] = {
    {0, "acked-transitions"},
    {8, "all"},
    {28, "description"},
    {36, "event-state"},
    {62, "max-apdu-length-accepted"},
    {75, "object-identifier"},
    {76, "object-list"},
    {77, "object-name"},
    {79, "object-type"},
    {80, "optional"},
    {81, "out-of-service"},
    {85, "present-value"},
    {87, "priority-array"},
    {98, "protocol-version"},
    {103, "reliability"},
    {104, "relinquish-default"},
    {105, "required"},
    {107, "segmentation-supported"},
    {111, "status-flags"},
    {112, "system-status"},
    {117, "units"},
    {120, "vendor-identifier"},
    {131, "log-buffer"},
    {139, "protocol-revision"},
};

// Looked up after the printed names.
constexpr NameEntry kPropertyAliases[] = {{85, "pv"}, {77, "name"}};

constexpr NameEntry kErrorClassNames[] = {
    {0, "device"},   {1, "object"},   {2, "property"}, {3, "resources"},
    {4, "security"}, {5, "services"}, {6, "vt"},       {7, "communication"},
};

constexpr NameEntry kErrorCodeNames[] = {
    {0, "other"},
    {1, "authentication-failed"},
    {7, "inconsistent-parameters"},
    {20, "no-space-to-write-property"},
    {25, "operational-problem"},
    {26, "password-failure"},
    {27, "read-access-denied"},
    {30, "timeout"},
    {31, "unknown-object"},
    {32, "unknown-property"},
    {34, "unknown-vt-class"},
    {36, "unsupported-object-type"},
    {37, "value-out-of-range"},
    {40, "write-access-denied"},
    {42, "invalid-array-index"},
    {50, "property-is-not-an-array"},
};

constexpr NameEntry kRejectReasonNames[] = {
    {0, "other"},
    {1, "buffer-overflow"},
    {2, "inconsistent-parameters"},
    {3, "invalid-parameter-data-type"},
    {4, "invalid-tag"},
    {5, "missing-required-parameter"},
    {6, "parameter-out-of-range"},
    {7, "too-many-arguments"},
    {8, "undefined-enumeration"},
    {9, "unrecognized-service"},
};

constexpr NameEntry kAbortReasonNames[] = {
    {0, "other"},
    {1, "buffer-overflow"},
    {2, "invalid-apdu-in-this-state"},
    {3, "preempted-by-higher-priority-task"},
    {4, "segmentation-not-supported"},
    {5, "security-error"},
    {6, "insufficient-security"},
    {7, "window-size-out-of-range"},
    {8, "application-exceeded-reply-time"},
    {9, "out-of-resources"},
    {10, "tsm-timeout"},
    {11, "apdu-too-long"},
};

constexpr NameEntry kAppTagNames[] = {
    {0, "null"},
    {1, "boolean"},
    {2, "unsigned"},
    {3, "signed"},
    {4, "real"},
    {5, "double"},
    {6, "octet-string"},
    {7, "character-string"},
    {8, "bit-string"},
    {9, "enumerated"},
    {10, "date"},
    {11, "time"},
    {12, "object-identifier"},
};

std::string NameOr(std::span<const NameEntry> table, std::uint32_t number,
                   std::string_view fallback) {
  for (const NameEntry& e : table) {
    if (e.number == number) return std::string(e.name);
  }
  return fmt::format("{}-{}", fallback, number);
}

std::optional<std::uint32_t> NumberOf(std::span<const NameEntry> table, std::string_view name) {
  for (const NameEntry& e : table) {
    if (e.name == name) return e.number;
  }
  return std::nullopt;
}

// A decimal number that fills the whole text; `T` unsigned takes no sign, signed an optional one.
template <typename T>
std::optional<T> WholeDecimal(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    if (text.starts_with('+')) text.remove_prefix(1);
  }
  T v{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::uint32_t ObjectID::Encode() const {
  return static_cast<std::uint32_t>(type) << 22 | (instance & 0x3FFFFF);
}

ObjectID ObjectID::Decode(std::uint32_t wire) {
  return ObjectID{static_cast<ObjectType>(wire >> 22), wire & 0x3FFFFF};
}

std::string ObjectID::String() const {
  return fmt::format("{}:{}", bacnet::String(type), instance);
}

std::string String(AppTag tag) {
  return NameOr(kAppTagNames, static_cast<std::uint32_t>(tag), "tag");
}
std::string String(ObjectType type) {
  return NameOr(kObjectTypeNames, static_cast<std::uint32_t>(type), "object-type");
}
std::string String(PropertyID property) {
  return NameOr(kPropertyNames, static_cast<std::uint32_t>(property), "property");
}
std::string ErrorClassName(std::uint32_t errorClass) {
  return NameOr(kErrorClassNames, errorClass, "class");
}
std::string ErrorCodeName(std::uint32_t code) { return NameOr(kErrorCodeNames, code, "code"); }
std::string RejectReasonName(std::uint8_t reason) {
  return NameOr(kRejectReasonNames, reason, "reason");
}
std::string AbortReasonName(std::uint8_t reason) {
  return NameOr(kAbortReasonNames, reason, "reason");
}

std::optional<ObjectType> LookupObjectType(std::string_view name) {
  auto n = NumberOf(kObjectTypeAliases, name);
  if (!n) n = NumberOf(kObjectTypeNames, name);
  if (!n) return std::nullopt;
  return static_cast<ObjectType>(*n);
}

std::optional<PropertyID> LookupProperty(std::string_view name) {
  auto n = NumberOf(kPropertyNames, name);
  if (!n) n = NumberOf(kPropertyAliases, name);
  if (!n) return std::nullopt;
  return static_cast<PropertyID>(*n);
}

base::Result<ObjectID> ParseObjectID(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || trimmed.find(':', colon + 1) != std::string_view::npos) {
    return base::Failf(R"(bacnet: object {} must be "type:instance", e.g. "analog-input:1")",
                       base::Quote(text));
  }
  const std::string_view typePart = trimmed.substr(0, colon);
  const std::string_view instancePart = trimmed.substr(colon + 1);
  ObjectID id;
  const std::string typeName = base::AsciiLower(base::TrimSpace(typePart));
  if (auto t = LookupObjectType(typeName)) {
    id.type = *t;
  } else {
    const auto n = WholeDecimal<std::int64_t>(typeName);
    if (!n || *n < 0 || *n > 1023) {
      return base::Failf("bacnet: {} is not a known object type", base::Quote(typePart));
    }
    id.type = static_cast<ObjectType>(*n);
  }
  const auto instance = WholeDecimal<std::uint32_t>(base::TrimSpace(instancePart));
  if (!instance || *instance > kMaxInstance) {
    return base::Failf("bacnet: object instance {} must be 0-{}", base::Quote(instancePart),
                       kMaxInstance);
  }
  id.instance = *instance;
  return id;
}

base::Result<PropertyID> ParsePropertyID(std::string_view text) {
  const std::string name = base::AsciiLower(base::TrimSpace(text));
  if (name.empty()) return PropertyID::kPresentValue;
  if (auto p = LookupProperty(name)) return *p;
  if (auto n = WholeDecimal<std::uint32_t>(name)) return static_cast<PropertyID>(*n);
  return base::Failf("bacnet: {} is not a known property", base::Quote(text));
}

std::optional<double> Value::Number() const {
  switch (tag) {
    case AppTag::kBoolean:
      return boolValue ? 1.0 : 0.0;
    case AppTag::kUnsigned:
    case AppTag::kEnumerated:
      return static_cast<double>(uintValue);
    case AppTag::kSigned:
      return static_cast<double>(intValue);
    case AppTag::kReal:
      return static_cast<double>(realValue);
    case AppTag::kDouble:
      return doubleValue;
    default:
      return std::nullopt;
  }
}

std::string Value::String() const {
  switch (tag) {
    case AppTag::kNull:
      return "null";
    case AppTag::kBoolean:
      return boolValue ? "true" : "false";
    case AppTag::kUnsigned:
    case AppTag::kEnumerated:
    case AppTag::kSigned:
    case AppTag::kReal:
    case AppTag::kDouble:
      return base::FormatV(*Number());
    case AppTag::kCharacterString:
      return str;
    case AppTag::kObjectIdentifier:
      return objectId.String();
    case AppTag::kOctetString:
    case AppTag::kBitString:
    case AppTag::kDate:
    case AppTag::kTime:
      return base::HexSpaced(bytes);
    default:
      return bacnet::String(tag);
  }
}

base::Json Value::ToJson() const {
  base::Json out = base::Json::object();
  out["tag"] = static_cast<std::uint32_t>(tag);
  if (boolValue) out["bool"] = true;
  if (uintValue != 0) out["uint"] = uintValue;
  if (intValue != 0) out["int"] = intValue;
  if (realValue != 0) {
    // The float's own shortest digits (0.1, not 0.10000000149011612), as a reader of the JSON
    // expects of a single-precision number.
    out["real"] = std::strtod(base::FormatV(realValue).c_str(), nullptr);
  }
  if (doubleValue != 0) out["double"] = doubleValue;
  if (!str.empty()) out["string"] = str;
  if (!bytes.empty()) {
    out["bytes"] = crypto::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  out["objectId"] = {{"type", static_cast<std::uint16_t>(objectId.type)},
                     {"instance", objectId.instance}};
  return out;
}

std::string APIError::Message() const {
  return fmt::format("bacnet: device returned error {}/{}", ErrorClassName(errorClass),
                     ErrorCodeName(code));
}

base::Error APIError::ToError() const { return base::Error(Message(), &kDeviceError); }

}  // namespace tarveloquin::protocols::bacnet
