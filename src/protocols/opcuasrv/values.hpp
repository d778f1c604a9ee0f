// How served tags become OPC UA values: a routed value converted by the tag's value kind, a tag
// update turned into a data value, a client's variant turned back into the value the engine
// writes, and an engine write error turned into a status code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/uastack/types.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace status {
inline constexpr std::uint32_t kUncertain = 0x40000000;
inline constexpr std::uint32_t kUncertainLastUsableValue = 0x40900000;
inline constexpr std::uint32_t kBad = 0x80000000;
inline constexpr std::uint32_t kBadNoCommunication = 0x80310000;
inline constexpr std::uint32_t kBadConfigurationError = 0x80890000;
inline constexpr std::uint32_t kBadUserAccessDenied = 0x801F0000;
}  // namespace status

// The value kinds of a served tag's data type: "bool", "string", every other text a number.
enum class ValueKind { kBool, kString, kNumber };
ValueKind KindOf(std::string_view dataType);
// Boolean (1), String (12) or Double (11) of namespace 0.
std::uint32_t DataTypeOf(ValueKind kind);

// The routed value as the OPC UA value of the kind; nothing when it does not convert.
std::optional<uastack::Variant> Coerce(ValueKind kind, const base::Json& value);

// The status code of a quality word.
std::uint32_t StatusOf(std::string_view quality);

// The data value a tag update shows: status, server timestamp `now`, and for the usable qualities
// and "STALE" the converted value with its source timestamp.
uastack::DataValue MakeDataValue(ValueKind kind, const adapter::TagUpdate& update, base::Time now);

// A client's variant as the value handed to the engine: booleans, numbers and texts as
// themselves, arrays as lists; null for the kinds the engine has no value for.
base::Json JsonOf(const uastack::Variant& v);

// The status a write answers for the engine's result.
std::uint32_t WriteStatus(const base::Status& result);

}  // namespace tarveloquin::protocols::opcuasrv
