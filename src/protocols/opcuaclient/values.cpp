#include "protocols/opcuaclient/values.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "protocols/uastack/status.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

namespace ua = uastack;
using ua::BuiltinType;

constexpr std::string_view kTypeNames[] = {
    "Null",           "Boolean",       "SByte",           "Byte",           "Int16",
    "Uint16",         "Int32",         "Uint32",          "Int64",          "Uint64",
    "Float",          "Double",        "String",          "DateTime",       "GUID",
    "ByteString",     "XMLElement",    "NodeID",          "ExpandedNodeID", "StatusCode",
    "QualifiedName",  "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
    "DiagnosticInfo",
};

// "Id" as a word of a status name becomes "ID": BadNodeIdUnknown, not BadIDentity....
std::string GoStyleStatusName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "Id") == 0 &&
        (i + 2 == name.size() || !std::islower(static_cast<unsigned char>(name[i + 2])))) {
      out += "ID";
      ++i;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::string ExpandedText(const ua::ExpandedNodeId& id) {
  std::string out;
  if (id.serverIndex != 0) out += fmt::format("svr={};", id.serverIndex);
  if (id.namespaceUri.empty()) return out + ua::FormatNodeId(id.nodeId);
  ua::NodeId local = id.nodeId;
  local.ns = 0;
  return out + "nsu=" + id.namespaceUri + ";" + ua::FormatNodeId(local);
}

std::string VariantText(const ua::Variant& v);

// A scalar's natural text: what it reads as on its own, numbers in their shortest form.
std::string ScalarText(BuiltinType type, const ua::Scalar& s) {
  return std::visit(
      [type](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return base::FormatV(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (type == BuiltinType::kDateTime) return base::FormatRfc3339Nano(ua::FromDateTime(x));
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          if (type == BuiltinType::kStatusCode) return StatusText(x);
          return fmt::format("{}", x);
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (type == BuiltinType::kByteString) return "0x" + crypto::HexLower(x);
          return x;
        } else if constexpr (std::is_same_v<T, ua::Guid>) {
          return ua::FormatGuid(x);
        } else if constexpr (std::is_same_v<T, ua::NodeId>) {
          return ua::FormatNodeId(x);
        } else if constexpr (std::is_same_v<T, ua::ExpandedNodeId>) {
          return ExpandedText(x);
        } else if constexpr (std::is_same_v<T, ua::QualifiedName>) {
          return x.name;
        } else if constexpr (std::is_same_v<T, ua::LocalizedText>) {
          return x.text.value_or("");
        } else if constexpr (std::is_same_v<T, ua::ExtensionObject>) {
          if (x.encoding == ua::ExtensionObject::Encoding::kXml) {
            return fmt::format("{{{} {}}}", ua::FormatNodeId(x.typeId), x.body);
          }
          return fmt::format("{{{} 0x{}}}", ua::FormatNodeId(x.typeId), crypto::HexLower(x.body));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ua::DataValue>>) {
          if (!x || !x->value) return "null";
          return VariantText(*x->value);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ua::Variant>>) {
          return x ? VariantText(*x) : "null";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<ua::DiagnosticInfo>>) {
          return x ? x->additionalInfo.value_or("") : "";
        } else {
          static_assert(sizeof(T) == 0, "a scalar type without a text");
        }
      },
      s);
}

std::string VariantText(const ua::Variant& v) {
  if (v.type == BuiltinType::kNull) return "null";
  if (!v.isArray) return v.values.empty() ? "null" : ScalarText(v.type, v.values.front());
  std::string out = "[";
  for (std::size_t i = 0; i < v.values.size(); ++i) {
    if (i > 0) out += ' ';
    out += ScalarText(v.type, v.values[i]);
  }
  return out + "]";
}

// The value as written, in its natural form ("%v").
std::string WrittenText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("{}", v.get<std::int64_t>());
  if (v.is_number_float()) return base::FormatV(v.get<double>());
  return base::WriteJson(v);
}

std::optional<double> NumberOf(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

base::Error NeedsANumber(const base::Json& v) {
  return base::Errorf("needs a number, got {}", WrittenText(v));
}

// A whole number within T's range, in T. Integers arrive exact; a double must equal its
// truncation and lie in the range, compared in doubles (the bounds are powers of two), so no
// conversion is ever undefined.
template <typename T>
base::Result<ua::Scalar> WholeAs(const base::Json& v) {
  auto unfit = [](const std::string& shown) {
    return base::Failf("{} does not fit the variable's integer type", shown);
  };
  if (v.is_boolean()) return ua::Scalar(static_cast<T>(v.get<bool>() ? 1 : 0));
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (!std::in_range<T>(n)) return unfit(fmt::format("{}", n));
    return ua::Scalar(static_cast<T>(n));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (!std::in_range<T>(n)) return unfit(fmt::format("{}", n));
    return ua::Scalar(static_cast<T>(n));
  }
  if (!v.is_number_float()) return base::Fail(NeedsANumber(v));
  double x = v.get<double>();
  constexpr int kDigits = std::numeric_limits<T>::digits;
  const double above = std::ldexp(1.0, kDigits);  // the first number past the range
  const double lowest = std::is_signed_v<T> ? -above : 0.0;
  if (!(std::trunc(x) == x && x >= lowest && x < above)) return unfit(base::FormatV(x));
  return ua::Scalar(static_cast<T>(x));
}

// Rounds to single precision the way the hardware would, without the undefined conversion of a
// finite double beyond the float range: past the rounding boundary it is an infinity.
float ToFloat(double x) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    const double boundary = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);  // half an ulp
    float big = std::fabs(x) >= boundary ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return x < 0 ? -big : big;
  }
  return static_cast<float>(x);
}

}  // namespace

std::string StatusText(std::uint32_t code) {
  const ua::StatusCodeInfo* info = ua::FindStatusCode(code);
  if (info == nullptr || info->code != code) return fmt::format("0x{:X}", code);
  return fmt::format("{} Status{} (0x{:X})", info->description, GoStyleStatusName(info->name),
                     code);
}

std::string TypeName(std::uint32_t typeId) {
  if (typeId < std::size(kTypeNames)) return "TypeID" + std::string(kTypeNames[typeId]);
  return fmt::format("TypeID({})", typeId);
}

tags::AnyValue Convert(const std::optional<ua::Variant>& value) {
  if (!value || value->type == BuiltinType::kNull) return {};
  const ua::Variant& v = *value;
  if (v.isArray) return VariantText(v);
  if (v.values.empty()) return {};
  const ua::Scalar& s = v.values.front();
  switch (v.type) {
    case BuiltinType::kBoolean:
      if (const bool* b = std::get_if<bool>(&s)) return *b;
      break;
    case BuiltinType::kSByte:
    case BuiltinType::kByte:
    case BuiltinType::kInt16:
    case BuiltinType::kUInt16:
    case BuiltinType::kInt32:
    case BuiltinType::kUInt32:
    case BuiltinType::kFloat:
    case BuiltinType::kDouble:
      return std::visit(
          [](const auto& x) -> tags::AnyValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
              return static_cast<double>(x);
            } else {
              return {};
            }
          },
          s);
    case BuiltinType::kInt64:
    case BuiltinType::kUInt64:
      // A double would lose the lowest digits of most 64-bit values: they stay integers.
      if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
      if (const auto* u = std::get_if<std::uint64_t>(&s)) return sources::SignedWhereItFits(*u);
      break;
    default:
      break;
  }
  return ScalarText(v.type, s);
}

base::Result<ua::Scalar> ValueAs(BuiltinType type, const base::Json& value) {
  switch (type) {
    case BuiltinType::kBoolean:
      if (value.is_boolean()) return ua::Scalar(value.get<bool>());
      if (value.is_number()) return ua::Scalar(*NumberOf(value) != 0);
      return base::Failf("needs true or false, got {}", WrittenText(value));
    case BuiltinType::kSByte:
      return WholeAs<std::int8_t>(value);
    case BuiltinType::kByte:
      return WholeAs<std::uint8_t>(value);
    case BuiltinType::kInt16:
      return WholeAs<std::int16_t>(value);
    case BuiltinType::kUInt16:
      return WholeAs<std::uint16_t>(value);
    case BuiltinType::kInt32:
      return WholeAs<std::int32_t>(value);
    case BuiltinType::kUInt32:
      return WholeAs<std::uint32_t>(value);
    case BuiltinType::kInt64:
      return WholeAs<std::int64_t>(value);
    case BuiltinType::kUInt64:
      return WholeAs<std::uint64_t>(value);
    case BuiltinType::kFloat: {
      auto n = NumberOf(value);
      if (!n) return base::Fail(NeedsANumber(value));
      return ua::Scalar(ToFloat(*n));
    }
    case BuiltinType::kDouble: {
      auto n = NumberOf(value);
      if (!n) return base::Fail(NeedsANumber(value));
      return ua::Scalar(*n);
    }
    case BuiltinType::kString:
      return ua::Scalar(WrittenText(value));
    default:
      return base::Failf("the variable's type {} is not one this runtime writes",
                         TypeName(static_cast<std::uint32_t>(type)));
  }
}

}  // namespace tarveloquin::protocols::opcuaclient
