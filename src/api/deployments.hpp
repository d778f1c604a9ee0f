// Helpers the deployment routes share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/server.hpp"

namespace tarveloquin::api {

// A decimal integer with an optional sign, as the whole text.
std::optional<std::int64_t> ParseDecimal(std::string_view text);
// The {version} path parameter: text that is not a number counts as 0, which no deployment has.
std::int64_t VersionParam(const Request& r);

}  // namespace tarveloquin::api
