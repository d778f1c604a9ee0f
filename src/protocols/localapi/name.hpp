// The rule for names that programs publish through the local API: what the publish route and the
// inbox accept as a tag name.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::localapi {

inline constexpr std::string_view kProtocol = "local-api";

// The longest published name, in bytes of its UTF-8 form.
inline constexpr std::size_t kMaxNameBytes = 128;

// Trims the name of Unicode white space, then refuses an empty name, one longer than
// kMaxNameBytes and one holding a control character (U+0000-U+001F, U+007F-U+009F).
base::Status CheckName(std::string_view name);

}  // namespace tarveloquin::protocols::localapi
