// The usage text the program prints to standard error for a missing or unknown command word.
#pragma once

#include <string>

namespace tarveloquin::cmd::gateway {

std::string UsageText();

}  // namespace tarveloquin::cmd::gateway
