// An installation found on this machine: from the registered service, the runtime program file
// and the console's state file; its description in the terminal, and the question before the
// default command replaces or reopens it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/state.hpp"
#include "service/service.hpp"

namespace tarveloquin::cmd::console {

struct Existing {
  std::string design;         // display name of the installed design; empty: unknown
  std::string version;        // version of the installed runtime program; empty: unknown
  std::string runtime;        // path of the runtime program
  std::string dataDir;        // the data directory the installation uses
  bool service = false;       // the service is registered
  bool running = false;       // GatewayRuns
  bool runtimeFound = false;  // the runtime program file exists (not sent)
};

// {"design" (left out when empty), "version" (left out when empty), "runtime", "dataDir",
// "service", "running"}.
base::Json ToJson(const Existing& e);

// The service manager the finding asks; the real one unless a test puts another.
struct ExistingEnv {
  std::shared_ptr<service::ServiceManager> manager;
  // What refuses the install before anything is written (RefusedBeforeInstall), asked before
  // the question: nobody is asked to replace an installation the install then refuses. Empty:
  // nothing is asked first.
  std::function<base::Status(const Options&)> refuseInstall;
};
ExistingEnv DefaultExistingEnv();

// The installation on this machine, or none. Nothing here fails: what cannot be read stays empty.
std::optional<Existing> FindExisting(const Options& o, const ExistingEnv& env);

// The notes describing it.
void Describe(const Existing& e);

// Asked before the default command (`install` or `console`) goes on: none to go on, or the exit
// status the program ends with. Fails without an interactive standard input for `install`.
std::optional<int> ConfirmExisting(const std::string& command, const Options& o,
                                   const ExistingEnv& env);

// Whether the management API answers GET /healthz with 200 within 1.5 s.
bool Answers(const Client& client);

// The one rule for "the gateway runs", used by the install, remote mode, the existing-installation
// check, the status view and the window: the client was made while the data directory's runtime
// said where it serves (client.serving: a process that still runs), that process answers
// (`answers`, GET /healthz) on the address it named, and a runtime the service manager started
// still runs as the service (`serviceRuns`). Another program answering on the recorded address
// is never this installation's runtime.
bool GatewayRuns(const Client& client, bool serviceRuns,
                 const std::function<bool(const Client&)>& answers = Answers);

// GatewayRuns for the client's installation now, the service's running flag taken from the
// runtime program's `service status` (false without the program).
bool GatewayRunsNow(const Client& client);

// The text shown where the web view is not opened because the gateway does not run.
inline constexpr std::string_view kNotRunningNoWebView =
    "the gateway is not running, so the web view was not opened. Start it with `tarveloquin-edge "
    "service start`, or install again.";

// The project file the runtime's installed-design record names in `dataDir`, when that file
// exists; else empty.
std::string InstalledDesignNote(const std::string& dataDir);

// The installed design's display name and device names by identifier.
struct InstalledDesignInfo {
  std::string name;
  std::map<std::string, std::string> devices;
};
// From the state: the design folder's base name, replaced by the project file's non-empty "name",
// and the project file's devices.
InstalledDesignInfo InstalledDesign(const ConsoleState& st);

}  // namespace tarveloquin::cmd::console
