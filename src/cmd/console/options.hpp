// The console's command line: one Options record per run, the command it names, the usage text
// and the version line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::cmd::console {

inline constexpr std::string_view kTitle = "Veltrane Console";
inline constexpr std::string_view kProgramName = "veltrane-console";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";

// Exit statuses: a command that ended normally, a failure, an unknown command word.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Where the runtime program is installed: /opt/tarveloquin/gateway.
std::string DefaultInstallDir();

// Filled from the command line, then passed by value to every command.
struct Options {
  std::string bundle;  // the design bundle to install; empty: search for one
  std::string dataDir;
  std::string installDir;
  std::string listen;
  bool listenSet = false;  // --listen appeared, even with the default value
  bool foreground = false;
  bool noBrowser = false;
  std::string user;
  std::string password;
  bool text = false;
  std::string uiHelper;
  bool yes = false;
  bool purge = false;
  bool keepData = false;

  bool operator==(const Options&) const = default;
};

struct CommandLine {
  // The command word as typed (it may be empty: "" is a word, and an unknown one); hasCommand
  // tells whether there is one.
  std::string command;
  bool hasCommand = false;
  std::string action;  // remote: the action word
  // No command word, and the program's file name holds "uninstall": command is "uninstall".
  bool fromFileName = false;
  Options options;
  std::vector<std::string> args;  // the arguments as given, after the program name
  // What the flag parser had to say: an error with the usage text (for standard error), or the
  // usage text a help request asked for (for standard output).
  std::string messages;
  // The run ends after the messages, before any command: -h or --help (status 0), or a flag the
  // parser did not take (status 2). A misspelt flag must not run an install with the flags that
  // followed it dropped.
  std::optional<int> exitStatus;
};

// Reads the arguments after the program name. `programFile` is the program's own file, whose base
// name may make it the uninstaller.
CommandLine ReadCommandLine(const std::vector<std::string>& args, std::string_view programFile);

// Whether the program file's base name, lower-cased, holds "uninstall": the program then acts as
// the uninstaller when no command word is typed.
bool UninstallerName(std::string_view programFile);

// `s` without the double and single quote characters at its ends.
std::string_view TrimQuotes(std::string_view s);

// True when `arg`, with double and single quotes trimmed from both ends and lower-cased, ends in
// ".zip".
bool IsZipPath(std::string_view arg);

// The usage text (for standard error) and the version line (for standard output).
std::string UsageText();
std::string VersionLine();

}  // namespace tarveloquin::cmd::console
