// Reading numbers and folding names, shared by expressions, units and map keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::transform::detail {

// The whole text read as a 64-bit float: an optional sign, decimal digits with an optional point
// and exponent ("1", "-.5", "2.", "1e-3"), or "inf", "infinity" and "nan" in any case. A number
// too large for a double reads as nothing; one too small reads as its nearest value (0 or a
// subnormal). No blanks, no hexadecimal, nothing after the number.
std::optional<double> ReadFloat(std::string_view text);

// Unicode lower case, code point by code point; bytes that are not UTF-8 are kept.
std::string LowerCase(std::string_view text);

}  // namespace tarveloquin::transform::detail
