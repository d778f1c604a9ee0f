#include "protocols/sequence/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

// Sign, digits with an optional point (at least one digit), optional exponent with sign and
// digits: the decimal form a text must have to count as a number.
bool DecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> TextNumber(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!DecimalNumber(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool In(const tags::AnyValue& operand, const tags::AnyValue& value) {
  if (value.GetKind() == tags::AnyValue::Kind::kList) {
    for (const base::Json& element : *value.Structured()) {
      if (Same(operand, tags::AnyValue::FromJson(element))) return true;
    }
    return false;
  }
  return Same(operand, value);
}

}  // namespace

std::optional<double> Number(const tags::AnyValue& value) {
  using Kind = tags::AnyValue::Kind;
  switch (value.GetKind()) {
    case Kind::kBool:
      return *value.Bool() ? 1.0 : 0.0;
    case Kind::kInt:
      return static_cast<double>(*value.Int());
    case Kind::kUint:
      return static_cast<double>(*value.Uint());
    case Kind::kDouble:
      if (!std::isfinite(*value.Double())) return std::nullopt;
      return *value.Double();
    case Kind::kText:
      return TextNumber(*value.Text());
    default:
      return std::nullopt;
  }
}

std::string FormatAny(const tags::AnyValue& value) {
  if (value.IsNull()) return "<nil>";
  return tags::FormatValue(value);
}

bool Same(const tags::AnyValue& a, const tags::AnyValue& b) {
  auto x = Number(a);
  auto y = Number(b);
  if (x && y) {
    return *x == *y || std::fabs(*x - *y) <= 1e-9 * std::max(std::fabs(*x), std::fabs(*y));
  }
  return base::EqualFold(base::TrimSpace(FormatAny(a)), base::TrimSpace(FormatAny(b)));
}

base::Result<bool> Compare(std::string_view op, const tags::AnyValue& operand,
                           const tags::AnyValue& value) {
  if (op == "eq") return Same(operand, value);
  if (op == "ne") return !Same(operand, value);
  if (op == "in") return In(operand, value);
  if (op == "notIn") return !In(operand, value);
  if (op == "lt" || op == "le" || op == "gt" || op == "ge") {
    auto x = Number(operand);
    auto y = Number(value);
    if (!x || !y) {
      return base::Failf("{} cannot be compared with {}: both must be numbers", FormatAny(operand),
                         FormatAny(value));
    }
    if (op == "lt") return *x < *y;
    if (op == "le") return *x <= *y;
    if (op == "gt") return *x > *y;
    return *x >= *y;
  }
  return base::Failf("{} is not a comparison this runtime knows", base::Quote(op));
}

base::Result<double> Scale(bool clamp, bool round, double inMin, double inMax, double outMin,
                           double outMax, double x) {
  if (inMin == inMax) {
    return base::Failf("the scaling's input range is empty ({} to {})", base::FormatV(inMin),
                       base::FormatV(inMax));
  }
  double y = (x - inMin) * (outMax - outMin) / (inMax - inMin) + outMin;
  if (clamp) y = std::clamp(y, std::min(outMin, outMax), std::max(outMin, outMax));
  if (round) y = std::round(y);
  if (!std::isfinite(y)) return base::Failf("scaling {} gives no number", base::FormatV(x));
  return y;
}

}  // namespace tarveloquin::protocols::sequence
