// The selfupdate-apply command: the detached copy of the program that swaps in a fetched build.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "selfupdate/update.hpp"

namespace tarveloquin::cmd::gateway {

// Waits 2 s on `clock`, then runs the applier on `service` with the flags' values, logging to
// standard error. Ends with 1 at once when --exe, --new or --to is missing, and with 1 when the
// update failed.
int SelfUpdateApplyCommand(const std::vector<std::string>& args, selfupdate::Service& service,
                           base::Clock& clock);

}  // namespace tarveloquin::cmd::gateway
