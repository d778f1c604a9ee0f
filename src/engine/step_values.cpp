#include "engine/step_values.hpp"

#include <string>
#include <variant>

#include "base/json.hpp"

namespace tarveloquin::engine {

transform::Value StepValueOf(const tags::AnyValue& v) {
  switch (v.GetKind()) {
    case tags::AnyValue::Kind::kBool:
      return *v.Bool();
    case tags::AnyValue::Kind::kInt:
      return static_cast<double>(*v.Int());
    case tags::AnyValue::Kind::kUint:
      return static_cast<double>(*v.Uint());
    case tags::AnyValue::Kind::kDouble:
      return *v.Double();
    case tags::AnyValue::Kind::kText:
      return *v.Text();
    default:
      return std::monostate{};
  }
}

transform::Value StepValueOf(const base::Json& v) {
  return StepValueOf(tags::AnyValue::FromJson(v));
}

tags::AnyValue AnyValueOf(const transform::Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

base::Json JsonOf(const transform::Value& v) { return tags::ToJson(AnyValueOf(v)); }

}  // namespace tarveloquin::engine
