// The command words of the runtime program and their dispatch.
#pragma once

#include <string>
#include <vector>

namespace tarveloquin::cmd::gateway {

// Runs the command named by args[0] with the words after it and returns its exit status; a
// missing or unknown command word prints the usage text to standard error and gives 2.
int Main(const std::vector<std::string>& args);

// The `run` command: the gateway in the foreground, or as the service. Returns the exit status.
int RunCommand(const std::vector<std::string>& args);

}  // namespace tarveloquin::cmd::gateway
