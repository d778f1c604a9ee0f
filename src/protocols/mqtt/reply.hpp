// The reply to a command received over MQTT, published on "<command topic>/result" by every MQTT
// user that takes commands.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::mqtt {

inline constexpr std::string_view kResultSuffix = "/result";

// Compact JSON with the keys in alphabetical order: device, error (only when `error` is not
// empty), id (only when `id` is not empty), ok (true when `error` is empty), tag, time (`now` in
// UTC with the fraction digits it needs) and value. HTML-significant characters are escaped.
std::string CommandReply(std::string_view device, std::string_view tag, const base::Json& value,
                         std::string_view error, base::Time now, std::string_view id = {});

}  // namespace tarveloquin::protocols::mqtt
