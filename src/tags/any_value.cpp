#include "tags/any_value.hpp"

#include <limits>
#include <ostream>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::tags {

AnyValue AnyValue::FromJson(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::boolean:
      return j.get<bool>();
    case base::Json::value_t::number_integer:
      return j.get<std::int64_t>();
    case base::Json::value_t::number_unsigned:
      return j.get<std::uint64_t>();
    case base::Json::value_t::number_float:
      return j.get<double>();
    case base::Json::value_t::string:
      return AnyValue(j.get_ref<const std::string&>());
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      return FromJson(base::Json(j));
    default:
      return AnyValue();
  }
}

AnyValue AnyValue::FromJson(base::Json&& j) {
  AnyValue v;
  if (j.is_string()) {
    v.data_ = std::move(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    v.data_ = List{std::make_shared<const base::Json>(std::move(j))};
  } else if (j.is_object()) {
    v.data_ = Object{std::make_shared<const base::Json>(std::move(j))};
  } else {
    v = FromJson(std::as_const(j));
  }
  return v;
}

const base::Json* AnyValue::Structured() const {
  if (const List* l = std::get_if<List>(&data_)) return l->json.get();
  if (const Object* o = std::get_if<Object>(&data_)) return o->json.get();
  return nullptr;
}

bool operator==(const AnyValue& a, const AnyValue& b) {
  using Kind = AnyValue::Kind;
  Kind ka = a.GetKind();
  Kind kb = b.GetKind();
  if (ka == Kind::kInt && kb == Kind::kUint)
    return *a.Int() >= 0 && std::uint64_t(*a.Int()) == *b.Uint();
  if (ka == Kind::kUint && kb == Kind::kInt) return b == a;
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return *a.Bool() == *b.Bool();
    case Kind::kInt:
      return *a.Int() == *b.Int();
    case Kind::kUint:
      return *a.Uint() == *b.Uint();
    case Kind::kDouble:
      return *a.Double() == *b.Double();
    case Kind::kText:
      return *a.Text() == *b.Text();
    case Kind::kList:
    case Kind::kObject:
      return *a.Structured() == *b.Structured();
  }
  return false;
}

AnyValue SignedWhereItFits(AnyValue value) {
  if (const std::uint64_t* u = value.Uint()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return AnyValue(static_cast<std::int64_t>(*u));
    }
  }
  return value;
}

base::Json ToJson(const AnyValue& v) {
  switch (v.GetKind()) {
    case AnyValue::Kind::kNull:
      return nullptr;
    case AnyValue::Kind::kBool:
      return *v.Bool();
    case AnyValue::Kind::kInt:
      return *v.Int();
    case AnyValue::Kind::kUint:
      return *v.Uint();
    case AnyValue::Kind::kDouble:
      return *v.Double();
    case AnyValue::Kind::kText:
      return *v.Text();
    case AnyValue::Kind::kList:
    case AnyValue::Kind::kObject:
      return *v.Structured();
  }
  return nullptr;
}

std::string FormatValue(const AnyValue& v) {
  switch (v.GetKind()) {
    case AnyValue::Kind::kNull:
      return "null";
    case AnyValue::Kind::kBool:
      return *v.Bool() ? "true" : "false";
    case AnyValue::Kind::kInt:
      return std::to_string(*v.Int());
    case AnyValue::Kind::kUint:
      return std::to_string(*v.Uint());
    case AnyValue::Kind::kDouble:
      return base::FormatV(*v.Double());
    case AnyValue::Kind::kText:
      return *v.Text();
    case AnyValue::Kind::kList:
    case AnyValue::Kind::kObject:
      return base::WriteJson(*v.Structured(), {.escapeHtml = false});
  }
  return "";
}

void PrintTo(const AnyValue& v, std::ostream* os) {
  *os << (v.Text() != nullptr ? base::Quote(*v.Text()) : FormatValue(v));
}

}  // namespace tarveloquin::tags
