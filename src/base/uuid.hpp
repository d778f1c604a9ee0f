#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::base {

// A random (version 4) UUID in its textual form, lower case:
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();
// True for the textual form of any UUID (8-4-4-4-12 hex digits, either case).
bool IsUuid(std::string_view text);

}  // namespace tarveloquin::base
