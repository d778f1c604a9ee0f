// A BACnet client tag's address: one property of one object, written as
// "type:instance[.property]" ("analog-input:1", "ai:1.pv", "device:1234.object-name").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/bacnet/value.hpp"

namespace tarveloquin::protocols::bacnetclient {

// One property of one object; without an index the whole property.
struct PropertyRef {
  bacnet::ObjectID object;
  bacnet::PropertyID property = bacnet::PropertyID::kPresentValue;
  std::optional<std::uint32_t> arrayIndex;

  // "analog-input:1 present-value", "analog-value:3 priority-array[8]".
  std::string String() const;

  friend bool operator==(const PropertyRef&, const PropertyRef&) = default;
};

// A tag address as a reference without index. An empty property part reads present-value.
// Errors name the text exactly as passed in: "<text>: bacnet: ... is not a known property", or
// "empty BACnet address".
base::Result<PropertyRef> ParseRef(std::string_view text);

}  // namespace tarveloquin::protocols::bacnetclient
