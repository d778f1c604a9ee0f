// What an "mqtt-in" message carries: the value of a tag (the whole payload, or a field of a JSON
// object) and the request identifier of a command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::mqttsub {

// The most bytes one message may carry to be read: far above any value a plant publishes, it keeps
// a runaway publisher from costing the gateway many times its message in parsed form.
inline constexpr std::size_t kMaxPayload = std::size_t{16} << 20;

// The value in `payload` for `field` (empty: the whole payload): a 64-bit float, a boolean or a
// text, or the reason there is none.
//   - A payload that is not JSON is a number when it reads as one (with a sign, "5.", ".5", Inf,
//     Infinity and NaN in any case), else its trimmed text; with a field it has none.
//   - A JSON object without a field gives its "value" member; a dotted field walks into nested
//     objects.
//   - JSON numbers, booleans and strings are values; null, lists and objects are not.
//   - A payload above kMaxPayload bytes, or nested deeper than base::kMaxJsonDepth (parsed or not),
//     is refused before it is read.
base::Result<tags::AnyValue> ValueOf(std::string_view payload, std::string_view field);

// The request identifier of a command: the "id" member of a JSON object payload, a number as its
// shortest decimal text without exponent, a text trimmed; anything else (a payload above
// kMaxPayload bytes included) gives "".
std::string RequestID(std::string_view payload);

}  // namespace tarveloquin::protocols::mqttsub
