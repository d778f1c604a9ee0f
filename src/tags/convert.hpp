// The boolean and numeric views of a value of any kind. Every package that turns a written,
// routed or computed value into a boolean or a number uses these two, so the same value always
// gets the same view.
#pragma once

#include <optional>
#include <string_view>

#include "tags/any_value.hpp"

namespace tarveloquin::tags {

// A boolean is itself; every number kind is true when it is not 0; a text, trimmed and in any
// case, is true for "1", "on", "true" and false for "0", "off", "false". Everything else has no
// boolean view.
std::optional<bool> AsBool(const AnyValue& value);

// Every number kind as a double (NaN and infinities included); a boolean as 1 or 0; a text,
// trimmed, read from its start as a floating-point number (decimal with optional exponent,
// hexadecimal only with a p exponent, NaN, Inf), ignoring what follows the number. Everything
// else, and a text that does not begin with a readable number, has no numeric view.
std::optional<double> AsNumber(const AnyValue& value);

// The text rule of AsNumber on its own.
std::optional<double> ParseLeadingNumber(std::string_view text);

}  // namespace tarveloquin::tags
