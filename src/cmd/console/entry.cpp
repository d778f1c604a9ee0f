#include "cmd/console/entry.hpp"

#include <cstdio>

#include "cmd/console/existing.hpp"
#include "cmd/console/helper.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/remote.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/uninstall.hpp"
#include "cmd/console/watch.hpp"
#include "cmd/console/window.hpp"

namespace tarveloquin::cmd::console {

namespace {

void WriteOut(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

constexpr std::string_view kCommandWords[] = {"install", "console",   "status",  "logs",   "open",
                                              "remote",  "uninstall", "inspect", "version"};

bool Known(std::string_view word) {
  for (std::string_view w : kCommandWords) {
    if (w == word) return true;
  }
  return false;
}

// A hook that is not in this build fails like a command.
int RunHook(const Command& hook, std::string_view what, const CommandLine& line) {
  if (!hook) Fail("the {} command is not available in this build yet", what);
  return hook(line);
}

int Dispatch(CommandLine& line, const Hooks& hooks) {
  const Options& o = line.options;
  if (!o.uiHelper.empty()) return RunHook(hooks.helper, "ui-helper", line);

  if (!line.hasCommand) {
    // The check for an installation is asked only when no bundle decides it.
    const bool install = !o.bundle.empty() || !hooks.installed || !hooks.installed(o);
    line.command = install ? "install" : "console";
    if (!o.text && !o.foreground && hooks.window && hooks.window(line.command, o)) return kExitOk;
    if (hooks.existing) {
      if (auto status = hooks.existing(line.command, o)) return *status;
    }
  }

  if (!Known(line.command)) {
    WriteOut(stderr, UsageText());
    return kExitUsage;
  }
  if (line.command == "version") {
    WriteOut(stdout, VersionLine());
    return kExitOk;
  }
  auto it = hooks.commands.find(line.command);
  return RunHook(it == hooks.commands.end() ? Command() : it->second, line.command, line);
}

}  // namespace

int Main(const std::vector<std::string>& args, std::string_view programFile, const Hooks& hooks) {
  CommandLine line = ReadCommandLine(args, programFile);
  if (line.exitStatus) {
    // Asked-for help is the program's output; a flag error is not.
    WriteOut(*line.exitStatus == kExitOk ? stdout : stderr, line.messages);
    return *line.exitStatus;
  }
  // A failure anywhere below (a command, the window, the existing-installation question, the
  // check for an installation) unwinds to here and gives status 1.
  return RunCommand([&] { return Dispatch(line, hooks); });
}

Hooks BuiltHooks() {
  Hooks hooks;
  hooks.commands["install"] = [](const CommandLine& line) {
    return Install(line.options, DefaultInstallEnv());
  };
  hooks.commands["console"] = [](const CommandLine& line) {
    return Console(true, line.options, DefaultConsoleEnv());
  };
  hooks.commands["status"] = [](const CommandLine& line) {
    return Console(false, line.options, DefaultConsoleEnv());
  };
  hooks.commands["logs"] = [](const CommandLine& line) {
    // No stop of its own: Ctrl-C ends the program.
    Watch(ApiClient(line.options, LoadState(line.options)), base::Context());
    return kExitOk;
  };
  hooks.commands["open"] = [](const CommandLine& line) {
    OpenWebView(true, line.options, LoadState(line.options));
    return kExitOk;
  };
  hooks.commands["remote"] = [](const CommandLine& line) {
    return RemoteCmd(line.action, line.options, DefaultRemoteEnv());
  };
  hooks.commands["uninstall"] = [](const CommandLine& line) {
    return Uninstall(line.args, line.options, DefaultUninstallEnv());
  };
  hooks.commands["inspect"] = [](const CommandLine& line) { return Inspect(line.options); };
  hooks.installed = [](const Options& o) { return Installed(o); };
  hooks.existing = [](const std::string& command, const Options& o) {
    return ConfirmExisting(command, o, DefaultExistingEnv());
  };
  // Asked only when no command word was typed.
  hooks.window = [](const std::string& command, const Options& o) {
    return WindowWanted(command, false, o) && RunWindow(o);
  };
  hooks.helper = [](const CommandLine& line) { return RunHelper(line.options); };
  return hooks;
}

}  // namespace tarveloquin::cmd::console
