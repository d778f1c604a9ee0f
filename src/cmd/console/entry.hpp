// The console's entry: reads the command line, chooses the command and the front end, and runs
// the command. The application window, the helper mode, the existing-installation question, the
// check for an installation and the commands themselves come as hooks, so each is filled where it
// is built and tests can stand in for them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/console/options.hpp"

namespace tarveloquin::cmd::console {

// A command: the parsed line in, the exit status out. It reports failures through Fail.
using Command = std::function<int(const CommandLine&)>;

struct Hooks {
  // The commands by word ("install", "console", "status", "logs", "open", "remote", "uninstall",
  // "inspect"); a missing one says it is not in this build. "version" is the entry's own.
  std::map<std::string, Command, std::less<>> commands;
  // Whether an installation is found on this machine; none: nothing is installed.
  std::function<bool(const Options&)> installed;
  // The application window for the default command: true when it ran (the program then ends).
  std::function<bool(const std::string& command, const Options&)> window;
  // The question before the default command touches an existing installation: an exit status
  // ends the program with it.
  std::function<std::optional<int>(const std::string& command, const Options&)> existing;
  // Helper mode: reports to the application window at options.uiHelper.
  Command helper;
};

// Runs one command line and returns the exit status. `programFile` is this program's file (its
// name may make it the uninstaller).
int Main(const std::vector<std::string>& args, std::string_view programFile, const Hooks& hooks);

// The hooks this build has.
Hooks BuiltHooks();

}  // namespace tarveloquin::cmd::console
