// The address of a PID loop's own tags: the one check both the loop, when its driver is built, and
// design validation run on a tag's source path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::pid {

inline constexpr std::string_view kProtocol = "pid";

// The three values a loop publishes, by key.
inline constexpr std::string_view kKeyCv = "cv";
inline constexpr std::string_view kKeyStatus = "status";
inline constexpr std::string_view kKeyError = "error";

// "cv", "status" or "error": the path trimmed of white space and in lower case must be one of them.
// The error quotes the path as it came.
base::Result<std::string> ParsePath(std::string_view path);

}  // namespace tarveloquin::protocols::pid
