// The value rules of route steps: condition rules, numbers and texts of values, and casts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace re2 {
class RE2;
}

namespace tarveloquin::routing {

// A text read as a 64-bit float: trimmed; decimal with sign, fraction and exponent, hexadecimal
// mantissas with a "p" exponent, and inf, infinity and nan in any case. A number beyond a
// double's range, or anything else, is not a number.
std::optional<double> ParseNumber(std::string_view text);

// A condition rule's pattern as the router runs it: RE2 syntax, unanchored, nothing logged by RE2.
// A pattern that does not compile fails with RE2's own message. Design validation compiles with
// this too, so every pattern it accepts is one the router can run.
base::Result<std::unique_ptr<re2::RE2>> CompileRegex(const std::string& pattern);

// A value's number: numbers give themselves (NaN and infinities too), booleans 1 or 0, texts
// their ParseNumber; everything else has none.
std::optional<double> NumberOf(const tags::AnyValue& v);

// Whether one condition rule hits the subject (none, or a null reading: the value has no
// subject). `re` is the rule's compiled pattern, or null when it has none or it did not compile.
// "changed" is the caller's: it needs the step's memory.
bool ConditionHit(std::string_view op, std::string_view operand, std::string_view operand2,
                  const re2::RE2* re, const std::optional<tags::AnyValue>& subject);

// A value converted to the kind `to` ("bool", "string", "bytes", "float64", "int64", "uint64");
// none when the conversion fails. Whole-number kinds are held as doubles with a whole value; a
// NaN, an infinity or a number beyond the kind's range fails (negative numbers become 0 as
// "uint64").
std::optional<tags::AnyValue> CastValue(const tags::AnyValue& v, std::string_view to);

}  // namespace tarveloquin::routing
