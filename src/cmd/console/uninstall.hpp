// The commands that work on the machine rather than on a running gateway: `inspect` (what this
// program carries and which bundle it would install), the console copy and the menu entry an
// install leaves behind, and `uninstall` (the service, the program files, the menu entry and, when
// asked, the data directory).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cmd/console/options.hpp"

namespace tarveloquin::service {
class ServiceManager;
}

namespace tarveloquin::cmd::console {

struct Existing;

// The console's copy in the install directory, and the one menu entry.
inline constexpr std::string_view kConsoleCopyName = "veltrane-console";
inline constexpr std::string_view kMenuEntryName = "veltrane.desktop";

// Where the menu entry goes: /usr/local/share/applications, or the folder VELTRANE_MENU_DIR names.
std::string DefaultMenuDir();

// Shows the runtime this program carries and the bundle it would install (standard output).
int Inspect(const Options& o);

// The menu entry's text: opens "http://LISTEN/" with xdg-open, the address as one argument.
std::string MenuEntryText(std::string_view listen);

// Places the console copy in the install directory (unless `programFile`, this program, is that
// copy) and the menu entry in `menuDir`; gives the sentence to show, or the error.
struct ShortcutPlaces {
  std::string menuDir = DefaultMenuDir();
  std::string programFile;  // empty: this program's own file
};
base::Result<std::string> InstallShortcut(const Options& o, const ShortcutPlaces& places = {});

// The path exists and is a folder (a link to one counts).
bool DirExists(const std::string& path);

// Asks the service manager until the service is neither installed nor running, every 500 ms on
// `clock`, at most `limit`; reaching the limit is no error.
void WaitServiceGone(service::ServiceManager& manager, base::Duration limit, base::Clock& clock);

// Deletes the runtime program and what program replacement and the self-update leave beside it
// (".old", ".new", ".prev", ".failed", "edge-update-*.new"), each tried 20 times 500 ms apart;
// then the runtime's folder and a maker's folder above it when they are empty.
base::Status RemoveRuntime(const std::string& runtime, base::Clock& clock);

// What a removal took away, and what it could not with the system's reason.
struct Removal {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> failed;  // path, reason
};

// Deletes the menu entry in `menuDir` and the console copy beside the runtime with the copies a
// reinstall moved aside (".old", ".new"), then its folders when empty.
Removal RemoveShortcuts(const Existing& e, const std::string& menuDir, base::Clock& clock);

// The folders of the console's own log to clear: this user's, and that of the user who started
// an uninstall made root by pkexec or sudo.
std::vector<std::string> ConsoleLogFolders();
// Deletes the console's log and its older part in each folder, then the folder when empty.
Removal RemoveConsoleLogs(const std::vector<std::string>& folders, base::Clock& clock);

// The names in folder `dir`, sorted; none when it cannot be read.
std::vector<std::string> LeftIn(const std::string& dir);

// Deletes a gateway data directory with everything in it, never following a symbolic link (a link
// inside is removed as a link). Refuses a relative path, the root, the home folder, a path less
// than two folders below the root, a path that is itself a link, and a folder holding none of the
// files the gateway writes.
base::Status RemoveDataDir(const std::string& dir);

// What the uninstall takes from around it (replaced in tests).
struct UninstallEnv {
  std::shared_ptr<service::ServiceManager> manager;
  base::Clock* clock = &base::SystemClock();
  std::function<bool()> elevated;
  // Runs this program again as root with these arguments and waits for it: its exit status.
  std::function<base::Result<int>(const std::vector<std::string>&)> runElevated;
  std::function<bool()> interactive;  // standard input is a terminal
  std::string menuDir = DefaultMenuDir();
  std::vector<std::string> logFolders;  // the console's log folders (ConsoleLogFolders)
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};
UninstallEnv DefaultUninstallEnv();

// The uninstall; `args` are the program's arguments, given again to an elevated copy.
int Uninstall(const std::vector<std::string>& args, const Options& o, const UninstallEnv& env);

}  // namespace tarveloquin::cmd::console
