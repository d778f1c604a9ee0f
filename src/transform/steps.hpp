// A tag's way from its decoded raw value to its engineering value and back: the scale and offset,
// then the transform steps ("map", "clamp", "round", "invert", "convert") in order.
#pragma once

#include <string>
#include <variant>

#include "base/error.hpp"
#include "project/tag.hpp"

namespace tarveloquin::transform {

// A value as the steps see it: none (or a kind the steps do not know), a boolean, a 64-bit float
// or a text. Only a float is scaled or rounded; "map" always gives a text. The engine turns its
// tag values into this and back at its own boundary.
using Value = std::variant<std::monostate, bool, double, std::string>;

struct Applied {
  Value value;
  bool clamped = false;  // a "clamp" step changed the value: the engine stores it as UNCERTAIN
};

// The engineering value of a raw value: a float becomes value * scale + offset (a scale of 0
// counts as 1), then every step runs in list order. Fails with "transform 2 (invert): needs a
// Boolean value" for a failing step, and with "result is not a finite number" when the final
// float is NaN or infinite.
base::Result<Applied> Apply(Value value, const project::Tag& tag);

// The raw value to write for an engineering value: the steps are undone from the last to the
// first ("clamp" and "round" pass the value through), then a float becomes
// (value - offset) / scale. Fails like Apply, and with "the raw value is not a finite number".
base::Result<Value> Reverse(Value value, const project::Tag& tag);

// Checks one step for design validation.
base::Status ValidateStep(const project::Transform& step);

}  // namespace tarveloquin::transform
