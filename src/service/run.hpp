// Running the gateway under the service manager. systemd starts the unit's program directly
// (Type=exec) and stops it with SIGTERM, so the run function gets a context that stops on SIGTERM.
#pragma once

#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::service {

// True when systemd started this process as a service (it sets INVOCATION_ID for every unit it
// runs).
bool UnderServiceManager();

// Returns false at once, without calling `run`, when the process was not started by the service
// manager. Otherwise it calls `run` on a task of its own with a context that stops on the first
// SIGTERM, returns true once `run` has returned (after a stop, or on its own), and puts the
// earlier SIGTERM handling back. While `run` runs this owns SIGTERM: `run` must not install a
// handler of its own for it. A failure to take SIGTERM is the error.
base::Result<bool> RunAsService(const std::function<void(const base::Context& stop)>& run);

}  // namespace tarveloquin::service
