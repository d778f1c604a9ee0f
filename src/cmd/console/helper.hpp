// The elevated install helper: the window, when it is not root, starts this program again as root
// (through pkexec) in helper mode; the copy runs the install and posts each event to the window's
// local server, where it lands in the window's job.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/console/options.hpp"

namespace tarveloquin::cmd::console {

class WindowServer;

inline constexpr std::string_view kHelperSilent =
    "The installer started with administrator rights did not report back. Run this program "
    "again, or run it as administrator from a terminal with --text.";

// Starts this program (its file, read from /proc/self/exe) again as root through pkexec with `args`
// as its arguments, handed over as a list, and returns once it has started. `ended`, when set, is
// called with pkexec's exit status (the program's own, or 126/127 when the rights were not given)
// from a task of its own.
base::Status RunElevated(const std::vector<std::string>& args,
                         std::function<void(int status)> ended = {});

// Starts the helper for the bundle at `path` with the window's data, install and listen options;
// a start that fails becomes a "fail" event of the job, one that succeeds gets a watchdog that
// fails the job when nothing was heard from the helper after 90 s.
void StartHelper(WindowServer& server, const std::string& path);

// Helper mode (--ui-helper ADDRESS): the install with the helper's Ui. An address that is not the
// window on this machine gives status 2.
int RunHelper(const Options& o);

}  // namespace tarveloquin::cmd::console
