// Between the gateway's tag values and OPC UA's variants: what a value read becomes, what a value
// written must be for the variable's own built-in type, and the texts of status codes and type
// ids. Pure functions: no input or output, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/uastack/types.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::opcuaclient {

// "Description StatusName (0x80340000)" for a code of the standard's table (every "Id" of the
// name spelt "ID": StatusBadNodeIDUnknown), "0x80340001"-style hex alone for any other code.
std::string StatusText(std::uint32_t code);

// "TypeIDDouble", "TypeIDUint16", ..., "TypeID(30)" above 25.
std::string TypeName(std::uint32_t typeId);

// The tag value of a variant read: null, a boolean, a number (Int64 and UInt64 as integers with
// every digit, every other numeric type as a double) or a text. No variant, or a Null one, gives
// null; an array gives its elements' texts in brackets,
// "[1 2 3]".
tags::AnyValue Convert(const std::optional<uastack::Variant>& value);

// The value to write, in the native form of built-in type `type` (the type of the variable's
// current value), ready to become a variant of that type. `value` is a boolean, a number or a
// text, as the engine hands it over. Integers must be whole and in the type's range; types
// other than Boolean, the numeric ones and String are refused.
base::Result<uastack::Scalar> ValueAs(uastack::BuiltinType type, const base::Json& value);

}  // namespace tarveloquin::protocols::opcuaclient
