// The screen-helper command: the screen helper in a desktop session.
#pragma once

#include <string>
#include <vector>

namespace tarveloquin::cmd::gateway {

// Ends at once with 0 when another helper runs in this desktop session; otherwise runs the
// helper until SIGINT or SIGTERM and ends with 0.
int ScreenHelperCommand(const std::vector<std::string>& args);

}  // namespace tarveloquin::cmd::gateway
