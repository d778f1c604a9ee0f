// The service as a systemd unit: "tarveloquin-gateway.service" in /etc/systemd/system, controlled
// with `systemctl` started as a child process (never through a shell).
//
// The unit runs the program as root, starts with the system (multi-user.target), is restarted 5 s
// after a failure and never gives up restarting. Its ExecStart line holds the program and the
// arguments of InstalledArgs in systemd's own quoting, which Installed reads back word for word.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/service.hpp"

namespace tarveloquin::service {

// The self-update's copy of the program in the data directory, and its commands the unit runs
// before and after every start and once a start has ended (the self-update and the program's
// commands use these names).
inline constexpr std::string_view kUpdaterCopy = "edge-updater";
inline constexpr std::string_view kUpdateRecoverCommand = "selfupdate-recover";
inline constexpr std::string_view kUpdateTrialCommand = "selfupdate-trial";
inline constexpr std::string_view kUpdateStoppedCommand = "selfupdate-stopped";

struct SystemdOptions {
  std::filesystem::path unitDir = "/etc/systemd/system";
  std::string unitName{kServiceName};  // without ".service"
  std::string systemctl = "systemctl";
  // The program the unit runs; empty: this running program.
  std::string program;
  // A folder that exists exactly when systemd runs as the init system (what sd_booted looks at).
  std::filesystem::path bootedMarker = "/run/systemd/system";
  // Whether this process may change system services; empty: the effective user is root.
  std::function<bool()> isAdmin;
};

std::unique_ptr<ServiceManager> NewSystemd(SystemdOptions options = {});

// The unit file's text for `program` with `args` (InstalledArgs).
std::string UnitText(std::string_view program, const std::vector<std::string>& args);

// Run by a service start: a unit written before it had the steps that settle an interrupted
// self-update (before each start, and after it for a new build's trial start; a gateway that
// reached this build by self-update keeps the unit it was installed with) is written again as
// `service install` writes it now, with the same program and arguments, and systemd reloads it.
// True when it was rewritten; false when there is no unit or it needs nothing. Fails when it needs
// the step and cannot be rewritten (no rights, a write or the reload refused).
base::Result<bool> UpgradeUnit(const SystemdOptions& options = {});

// Whether a run of the unit ended because it was told to stop (systemctl stop or restart, or
// SIGTERM), as systemd tells the unit's stop-post steps how the run ended: `serviceResult` is
// $SERVICE_RESULT, `exitCode` and `exitStatus` are $EXIT_CODE and $EXIT_STATUS of the main process
// (unset when none ran). True when systemd counts the run a success and the main process never
// ran (the stop came in the pre-start step) or SIGTERM ended it (the stop came before the program
// took the signal over). A main process that exited by itself, whatever its status (one that
// heeded the stop says so itself), crashed or was killed with another signal, and a run that
// outlasted its time-out, did not end on request.
bool StoppedOnRequest(std::string_view serviceResult, std::string_view exitCode,
                      std::string_view exitStatus);

// One word of an ExecStart line: "%" doubled (specifiers), "$" doubled except in the program
// (systemd substitutes variables in the arguments only), and in double quotes with C escapes
// unless the word is plain.
std::string QuoteExecWord(std::string_view word, bool isProgram);

// The words of an ExecStart value, as systemd reads them: quotes and C escapes, "%%" and, after
// the program, "$$". Fails on unbalanced quotes and escapes systemd would refuse.
base::Result<std::vector<std::string>> SplitExecLine(std::string_view line);

// The words of the effective ExecStart of a unit file's [Service] section.
base::Result<std::vector<std::string>> ExecStartOf(std::string_view unitText);

}  // namespace tarveloquin::service
