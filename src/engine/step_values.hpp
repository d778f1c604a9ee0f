// Crossings between the tag readings and any values of the engine and the values the transform
// steps work on.
#pragma once

#include "base/json_fwd.hpp"
#include "tags/any_value.hpp"
#include "transform/steps.hpp"

namespace tarveloquin::engine {

// A boolean, a text and every number kind cross as themselves (integers as doubles); null, lists
// and objects become "none", which the steps pass on or refuse.
transform::Value StepValueOf(const tags::AnyValue& v);
transform::Value StepValueOf(const base::Json& v);

tags::AnyValue AnyValueOf(const transform::Value& v);
base::Json JsonOf(const transform::Value& v);

}  // namespace tarveloquin::engine
