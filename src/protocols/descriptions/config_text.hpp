// Reading the settings of a destination's configuration that its description needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols {

// A text setting; missing, or of another type, is empty.
inline std::string ConfigText(const base::Json& config, std::string_view key) {
  const base::Json* v = base::FindKey(config, key);  // nothing when config is not an object
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole-number setting; missing, or of another type, is 0.
inline std::int64_t ConfigInt(const base::Json& config, std::string_view key) {
  const base::Json* v = base::FindKey(config, key);
  return v != nullptr ? base::JsonInt64(*v).value_or(0) : 0;
}

}  // namespace tarveloquin::protocols
