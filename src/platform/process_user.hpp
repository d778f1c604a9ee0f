// Starting a program as another account (the part of StartProcess that posix_spawn cannot do).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace tarveloquin::platform::detail {

// Closes the descriptors from..to (inclusive) in a child after fork: close_range where the kernel
// has it, else one by one up to the descriptor limit. System calls only.
bool CloseFrom(unsigned from, unsigned to);

// Forks and executes argv as options.user: its supplementary groups, group and user, in a session
// of its own (it leads its group), with options' folder, environment and output. Gives the pid.
// With an empty options.user the program runs as this process's user, leading its own group when
// options.ownGroup says so. options.dieWithParent sets the parent-death signal (after the change
// of user, which would clear it).
base::Result<pid_t> SpawnAsUser(const std::vector<std::string>& argv, const StartOptions& options);

}  // namespace tarveloquin::platform::detail
