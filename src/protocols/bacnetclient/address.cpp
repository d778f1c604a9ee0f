#include "protocols/bacnetclient/address.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::bacnetclient {

std::string PropertyRef::String() const {
  if (arrayIndex)
    return fmt::format("{} {}[{}]", object.String(), bacnet::String(property), *arrayIndex);
  return fmt::format("{} {}", object.String(), bacnet::String(property));
}

base::Result<PropertyRef> ParseRef(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Fail("empty BACnet address");
  std::string_view objectPart = s;
  std::string_view propertyPart;
  const std::size_t colon = s.find(':');
  const std::size_t dot = s.rfind('.');
  if (colon != std::string_view::npos && dot != std::string_view::npos && dot > colon) {
    objectPart = s.substr(0, dot);
    propertyPart = s.substr(dot + 1);
  }
  auto object = bacnet::ParseObjectID(objectPart);
  if (!object) return base::Fail(base::Wrapf(std::move(object.error()), "{}", text));
  auto property = bacnet::ParsePropertyID(propertyPart);
  if (!property) return base::Fail(base::Wrapf(std::move(property.error()), "{}", text));
  return PropertyRef{.object = *object, .property = *property};
}

}  // namespace tarveloquin::protocols::bacnetclient
