#include "routing/steps.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::routing {

namespace {

const std::optional<tags::AnyValue> kNoSubject;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

base::Result<std::unique_ptr<re2::RE2>> CompileRegex(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return base::Fail(re->error());
  return re;
}

std::optional<double> ParseNumber(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double d = 0;
  std::from_chars_result r;
  if (StartsWithFold(s, "0x")) {
    s.remove_prefix(2);
    // A hexadecimal mantissa needs its power-of-two exponent. It begins with a digit or the
    // point: the reader below would also take a second sign or a "nan(...)" here.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    if (s.find_first_of("0123456789abcdefABCDEF.") != 0) return std::nullopt;
    r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::hex);
  } else {
    if (base::EqualFold(s, "inf") || base::EqualFold(s, "infinity")) {
      return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (base::EqualFold(s, "nan")) return std::nan("");
    // Only digits, a point and an exponent are read here: "nan(...)" and friends are not numbers.
    if (s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
    r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -d : d;
}

std::optional<double> NumberOf(const tags::AnyValue& v) {
  switch (v.GetKind()) {
    case tags::AnyValue::Kind::kDouble:
      return *v.Double();
    case tags::AnyValue::Kind::kInt:
      return static_cast<double>(*v.Int());
    case tags::AnyValue::Kind::kUint:
      return static_cast<double>(*v.Uint());
    case tags::AnyValue::Kind::kBool:
      return *v.Bool() ? 1.0 : 0.0;
    case tags::AnyValue::Kind::kText:
      return ParseNumber(*v.Text());
    default:
      return std::nullopt;
  }
}

bool ConditionHit(std::string_view op, std::string_view operand, std::string_view operand2,
                  const re2::RE2* re, const std::optional<tags::AnyValue>& maybeSubject) {
  // A null reading is no subject, like a value without a usable quality.
  const std::optional<tags::AnyValue>& subject =
      maybeSubject && maybeSubject->IsNull() ? kNoSubject : maybeSubject;
  // Plain doubles with flags: g++ sees optional<double> through these lambdas as maybe unset.
  double number = 0;
  bool isNumber = false;
  if (subject) {
    if (auto n = NumberOf(*subject)) {
      number = *n;
      isNumber = true;
    }
  }
  double value = 0;
  bool bothNumbers = false;
  if (auto v = ParseNumber(operand)) {
    value = *v;
    bothNumbers = isNumber;
  }
  auto text = [&] { return subject ? TextOf(*subject) : std::string(); };
  auto eq = [&] {
    if (bothNumbers) return number == value;
    return base::EqualFold(text(), base::TrimSpace(operand));
  };
  if (op == "eq") return eq();
  if (op == "neq") return !eq();
  if (op == "gt") return bothNumbers && number > value;
  if (op == "gte") return bothNumbers && number >= value;
  if (op == "lt") return bothNumbers && number < value;
  if (op == "lte") return bothNumbers && number <= value;
  if (op == "between") {
    auto upper = ParseNumber(operand2);
    return bothNumbers && upper.has_value() && value <= number && number <= upper.value_or(0);
  }
  if (op == "contains") {
    return subject && base::FoldCase(text()).find(base::FoldCase(operand)) != std::string::npos;
  }
  if (op == "regex") return subject && re != nullptr && RE2::PartialMatch(text(), *re);
  if (op == "true" || op == "false") {
    if (!subject) return false;
    const bool want = op == "true";
    if (subject->GetKind() == tags::AnyValue::Kind::kBool) return *subject->Bool() == want;
    // NaN is not 0, so it counts as true.
    if (isNumber) return want ? !(number == 0) : number == 0;
    return base::EqualFold(text(), want ? "true" : "false");
  }
  if (op == "null") return !subject;
  return false;
}

std::optional<tags::AnyValue> CastValue(const tags::AnyValue& v, std::string_view to) {
  using Kind = tags::AnyValue::Kind;
  if (to == "bool") {
    switch (v.GetKind()) {
      case Kind::kBool:
        return v;
      case Kind::kDouble:
      case Kind::kInt:
      case Kind::kUint:
        return tags::AnyValue(!(*NumberOf(v) == 0));
      case Kind::kText: {
        std::string t = base::FoldCase(base::TrimSpace(*v.Text()));
        return tags::AnyValue(t == "true" || t == "1" || t == "on");
      }
      default:
        return std::nullopt;
    }
  }
  if (to == "string" || to == "bytes") return tags::AnyValue(TextOf(v));
  if (to == "float64") {
    auto n = NumberOf(v);
    if (!n) return std::nullopt;
    return tags::AnyValue(*n);
  }
  if (to == "int64" || to == "uint64") {
    auto n = NumberOf(v);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    double t = std::trunc(*n);
    if (to == "uint64") {
      if (t < 0) t = 0;
      if (t >= 18446744073709551616.0) return std::nullopt;                 // 2^64
    } else if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {  // -2^63, 2^63
      return std::nullopt;
    }
    return tags::AnyValue(t + 0.0);  // + 0.0: no negative zero
  }
  return std::nullopt;
}

}  // namespace tarveloquin::routing
