// Percent-encoding and -decoding ("%2F" is "/") of the parts of a URL and of form bodies. One
// decoder with the two readings its callers need: a path segment or user-info keeps what it cannot
// decode, a query component or form body is refused as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::base {

// One URL path segment or query component: letters, digits and "-._~" stay, every other byte
// becomes "%" and two upper-case hex digits (so "/" is %2F and a blank %20). "." and ".." come
// out unchanged: a caller that puts a name into a path refuses those itself.
std::string PercentEncode(std::string_view text);

// A URL path segment or user-info: each "%" followed by two hex digits (either case) becomes that
// byte; any other "%" stays as written, and "+" is itself.
std::string PercentDecodePath(std::string_view text);

// A query component or an application/x-www-form-urlencoded body: "+" is a blank and each "%"
// must be followed by two hex digits (either case), else the text is malformed and gives nothing.
std::optional<std::string> PercentDecodeQuery(std::string_view text);

}  // namespace tarveloquin::base
