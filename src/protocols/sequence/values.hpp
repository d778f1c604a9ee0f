// The value rules of the logic nodes' conditions and written values: the number rule, the
// comparison words, the equality of values of mixed kinds and the linear scaling of a written
// value. Plain functions, kept with the tag paths in the library design validation may link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

// The number a value stands for: a boolean as 1 or 0, any integer, a finite double, a text that
// reads (trimmed) as a finite decimal number with optional sign, fraction and exponent. Null,
// lists, objects, NaN and infinities are none.
std::optional<double> Number(const tags::AnyValue& value);

// A value printed as messages show it ("%v"): null as <nil>, everything else in its natural form.
std::string FormatAny(const tags::AnyValue& value);

// Equal as numbers (within 1e-9 of the larger magnitude) when both are numbers; otherwise their
// printed forms, trimmed, compared ignoring case.
bool Same(const tags::AnyValue& a, const tags::AnyValue& b);

// Decides `operand <op> value` for the words "eq", "ne", "lt", "le", "gt", "ge", "in" and
// "notIn" (compared exactly). The ordering words need two numbers; "in" takes a list, or one value
// as a list of one.
base::Result<bool> Compare(std::string_view op, const tags::AnyValue& operand,
                           const tags::AnyValue& value);

// The linear scaling of `x` from [inMin, inMax] onto [outMin, outMax], optionally held inside
// the output range and rounded (halves away from zero).
base::Result<double> Scale(bool clamp, bool round, double inMin, double inMax, double outMin,
                           double outMax, double x);

}  // namespace tarveloquin::protocols::sequence
