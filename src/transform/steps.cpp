#include "transform/steps.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/text.hpp"
#include "transform/lexical.hpp"
#include "transform/units.hpp"

namespace tarveloquin::transform {

namespace {

using base::Fail;
using base::Failf;
using base::Quote;
using base::Result;

double EffectiveScale(double scale) { return scale == 0 ? 1 : scale; }

base::Error UnknownType(const project::Transform& step) {
  return base::Errorf("unknown transform type {}", Quote(step.type));
}

// The key a value looks up in a "map" step going forward.
std::string ForwardKey(const Value& value, const project::Transform& step) {
  if (const bool* b = std::get_if<bool>(&value)) {
    std::string word = *b ? "true" : "false";
    if (step.mapping.contains(word)) return word;
    return *b ? "1" : "0";
  }
  if (const double* x = std::get_if<double>(&value)) {
    // Negative zero (a "round" of -0.4) is the key 0, not "-0".
    if (*x == 0) return "0";
    return base::FormatFloat(*x, 'f', -1);
  }
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  return "";
}

// A value in its natural written form, as a "map" step compares it with the mapped texts.
std::string Printed(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const double* x = std::get_if<double>(&value)) return base::FormatV(*x);
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  return "null";
}

// A mapping key as the raw value it stands for.
Value RawKey(const std::string& key) {
  if (key == "true") return true;
  if (key == "false") return false;
  if (auto x = detail::ReadFloat(key)) return *x;
  return key;
}

Result<Value> Forward(const project::Transform& step, Value value, bool& clamped) {
  const std::string& type = step.type;
  if (type == "map") {
    std::string key = ForwardKey(value, step);
    if (auto it = step.mapping.find(key); it != step.mapping.end()) return it->second;
    if (!step.defaultValue.empty()) return step.defaultValue;
    return key;
  }
  if (type == "clamp" || type == "round" || type == "convert") {
    const double* x = std::get_if<double>(&value);
    if (x == nullptr) return Fail("needs a numeric value");
    if (type == "convert") return Convert(step.from, step.to, *x);
    if (type == "round") {
      static constexpr std::array<double, 13> kPowers = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                                         1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
      // A whole number has no decimals to round away; scaling a large one would only lose its
      // last digits or overflow.
      if (std::trunc(*x) == *x) return *x;
      double power = kPowers[std::clamp<std::int64_t>(step.decimals, 0, 12)];
      return std::round(*x * power) / power;
    }
    // Both bounds are compared with the value as it entered the step.
    double out = *x;
    if (step.min && *x < *step.min) out = *step.min, clamped = true;
    if (step.max && *x > *step.max) out = *step.max, clamped = true;
    return out;
  }
  if (type == "invert") {
    const bool* b = std::get_if<bool>(&value);
    if (b == nullptr) return Fail("needs a Boolean value");
    return !*b;
  }
  return Fail(UnknownType(step));
}

Result<Value> Backward(const project::Transform& step, Value value) {
  const std::string& type = step.type;
  if (type == "map") {
    std::string printed = Printed(value);
    std::vector<const std::string*> keys;
    for (const auto& [key, shown] : step.mapping) {
      if (shown == printed) keys.push_back(&key);
    }
    if (keys.size() == 1) return RawKey(*keys[0]);
    if (keys.size() > 1) {
      std::string joined;
      for (const std::string* key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += *key;
      }
      return Failf("{} maps back to {} raw values ({}); the map is ambiguous", Quote(printed),
                   keys.size(), joined);
    }
    if (step.mapping.contains(printed)) return RawKey(printed);
    return Failf("{} is not one of the mapped values", Quote(printed));
  }
  if (type == "clamp" || type == "round") return value;
  if (type == "invert") {
    const bool* b = std::get_if<bool>(&value);
    if (b == nullptr) return Fail("needs a Boolean value");
    return !*b;
  }
  if (type == "convert") {
    const double* x = std::get_if<double>(&value);
    if (x == nullptr) return Fail("needs a numeric value");
    return Convert(step.to, step.from, *x);
  }
  return Fail(UnknownType(step));
}

}  // namespace

Result<Applied> Apply(Value value, const project::Tag& tag) {
  if (double* x = std::get_if<double>(&value)) *x = *x * EffectiveScale(tag.scale) + tag.offset;
  bool clamped = false;
  int position = 0;
  for (const project::Transform& step : tag.transforms) {
    ++position;
    auto next = Forward(step, std::move(value), clamped);
    if (!next) {
      return Fail(base::Wrapf(std::move(next.error()), "transform {} ({})", position, step.type));
    }
    value = std::move(*next);
  }
  if (const double* x = std::get_if<double>(&value); x != nullptr && !std::isfinite(*x)) {
    return Fail("result is not a finite number");
  }
  return Applied{std::move(value), clamped};
}

Result<Value> Reverse(Value value, const project::Tag& tag) {
  const auto& steps = tag.transforms;
  for (std::size_t i = steps.size(); i-- > 0;) {
    auto previous = Backward(steps[i], std::move(value));
    if (!previous) {
      return Fail(
          base::Wrapf(std::move(previous.error()), "transform {} ({})", i + 1, steps[i].type));
    }
    value = std::move(*previous);
  }
  if (double* x = std::get_if<double>(&value)) {
    *x = (*x - tag.offset) / EffectiveScale(tag.scale);
    if (!std::isfinite(*x)) return Fail("the raw value is not a finite number");
  }
  return value;
}

base::Status ValidateStep(const project::Transform& step) {
  const std::string& type = step.type;
  if (type == "map") {
    if (step.mapping.empty()) return Fail("mapping is empty");
    return {};
  }
  if (type == "clamp") {
    if (!step.min && !step.max) return Fail("clamp needs a minimum or a maximum");
    if (step.min && step.max && *step.min > *step.max) {
      return Fail("clamp minimum is above the maximum");
    }
    return {};
  }
  if (type == "round" || type == "invert") return {};
  if (type == "convert") {
    auto converted = Convert(step.from, step.to, 1);
    if (!converted) return Fail(std::move(converted.error()));
    return {};
  }
  return Fail(UnknownType(step));
}

}  // namespace tarveloquin::transform
