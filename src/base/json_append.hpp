// The JSON writer's pieces for code that writes a document straight into a text of its own,
// without building a base::Json first (payloads on the value path).
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::base {

// A JSON string literal of `text`, quotes included, appended to `out` (as JsonQuote writes it).
void AppendJsonQuoted(std::string& out, std::string_view text, bool escapeHtml = true);

// A number as JSON writes it (as FormatJsonNumber writes it), appended to `out`. The caller
// refuses NaN and infinities.
void AppendJsonNumber(std::string& out, double value);

}  // namespace tarveloquin::base
