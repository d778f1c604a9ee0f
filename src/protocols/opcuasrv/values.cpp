#include "protocols/opcuasrv/values.hpp"

#include <charconv>

#include "adapter/destination.hpp"
#include "protocols/uastack/status.hpp"
#include "tags/any_value.hpp"
#include "tags/value.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace {

base::Json ScalarJson(const uastack::Scalar& s) {
  return std::visit(
      [](const auto& v) -> base::Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return base::Json(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return base::Json(static_cast<double>(v));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return base::Json(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
          return base::Json(static_cast<std::uint64_t>(v));
        } else {
          return base::Json();
        }
      },
      s);
}

}  // namespace

ValueKind KindOf(std::string_view dataType) {
  if (dataType == "bool") return ValueKind::kBool;
  if (dataType == "string") return ValueKind::kString;
  return ValueKind::kNumber;
}

std::uint32_t DataTypeOf(ValueKind kind) {
  switch (kind) {
    case ValueKind::kBool:
      return 1;
    case ValueKind::kString:
      return 12;
    case ValueKind::kNumber:
      break;
  }
  return 11;
}

std::optional<uastack::Variant> Coerce(ValueKind kind, const base::Json& value) {
  switch (kind) {
    case ValueKind::kBool:
      if (value.is_boolean()) return uastack::Variant::Boolean(value.get<bool>());
      // Every number kind counts: integers are what our readings hold for whole numbers.
      if (value.is_number()) return uastack::Variant::Boolean(value.get<double>() != 0);
      return std::nullopt;
    case ValueKind::kString:
      if (value.is_null()) return std::nullopt;
      return uastack::Variant::String(tags::FormatValue(tags::AnyValue::FromJson(value)));
    case ValueKind::kNumber:
      break;
  }
  if (value.is_number_unsigned()) {
    return uastack::Variant::Double(static_cast<double>(value.get<std::uint64_t>()));
  }
  if (value.is_number_integer()) {
    return uastack::Variant::Double(static_cast<double>(value.get<std::int64_t>()));
  }
  if (value.is_number()) return uastack::Variant::Double(value.get<double>());
  if (value.is_boolean()) return uastack::Variant::Double(value.get<bool>() ? 1.0 : 0.0);
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // A leading plus sign is part of a decimal number's text; from_chars takes only the minus.
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return uastack::Variant::Double(d);
  }
  return std::nullopt;
}

std::uint32_t StatusOf(std::string_view quality) {
  if (quality == tags::kGood) return uastack::status::kGood;
  if (quality == tags::kUncertain) return status::kUncertain;
  if (quality == tags::kStale) return status::kUncertainLastUsableValue;
  if (quality == tags::kTimeout) return uastack::status::kBadTimeout;
  if (quality == tags::kDisconnected) return status::kBadNoCommunication;
  if (quality == tags::kConfigError) return status::kBadConfigurationError;
  return status::kBad;
}

uastack::DataValue MakeDataValue(ValueKind kind, const adapter::TagUpdate& update, base::Time now) {
  const std::string& quality = update.quality.Text();
  uastack::DataValue dv;
  dv.status = StatusOf(quality);
  dv.serverTimestamp = uastack::ToDateTime(now);
  bool stale = quality == tags::kStale;
  if (!update.quality.Usable() && !stale) return dv;
  auto value = Coerce(kind, update.value);
  if (!value) {
    if (!stale) dv.status = uastack::status::kBadTypeMismatch;
    return dv;
  }
  dv.value = std::move(*value);
  if (!update.sourceTimestamp.IsZero())
    dv.sourceTimestamp = uastack::ToDateTime(update.sourceTimestamp);
  return dv;
}

base::Json JsonOf(const uastack::Variant& v) {
  // Booleans, the number types (1 to 11) and texts; a DateTime is held as a number too, but is
  // none.
  auto t = static_cast<int>(v.type);
  bool plain = (t >= static_cast<int>(uastack::BuiltinType::kBoolean) &&
                t <= static_cast<int>(uastack::BuiltinType::kDouble)) ||
               v.type == uastack::BuiltinType::kString;
  if (!plain) return base::Json();
  if (!v.isArray) return v.values.empty() ? base::Json() : ScalarJson(v.Value());
  base::Json list = base::Json::array();
  for (const auto& s : v.values) list.push_back(ScalarJson(s));
  return list;
}

std::uint32_t WriteStatus(const base::Status& result) {
  if (result) return uastack::status::kGood;
  // A bad value is also a refusal: it is tested first.
  if (base::Is(result.error(), adapter::kBadValue)) return uastack::status::kBadOutOfRange;
  if (base::Is(result.error(), adapter::kWriteRefused)) return uastack::status::kBadNotWritable;
  return uastack::status::kBadDeviceFailure;
}

}  // namespace tarveloquin::protocols::opcuasrv
