// Query parameters of a request target, read as the routes that take them need: the first value
// of a name, and whole base-10 integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::api {

// The first value of `name` in the query (the text after "?"), with "+" read as a blank and
// percent escapes decoded; a pair with a malformed escape is passed over; nothing when the name
// is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// A base-10 integer written whole (an optional sign, then digits only); nothing for any other
// text. A number beyond the 64-bit range gives the nearest limit when `saturate`, else nothing.
std::optional<std::int64_t> ParseInteger(std::string_view text, bool saturate);

}  // namespace tarveloquin::api
