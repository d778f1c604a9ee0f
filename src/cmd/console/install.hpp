// The install sequence: the runtime program into the install directory, the design into the data
// directory, its credentials into the runtime's store, the design checked by the runtime, the
// service registered and started (or the runtime run in the terminal), and the installation
// recorded. Everything on the runtime's side goes through the installed runtime program (Edge).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "bundle/zip.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/runtime.hpp"
#include "project/signins.hpp"

namespace tarveloquin::cmd::console {

class Client;

inline constexpr std::string_view kRuntimeFileName = "tarveloquin-edge";

// What a runtime command printed (standard output and standard error together, trimmed) and,
// when it failed, why: the text, or the platform's reason when the text is empty.
struct EdgeResult {
  std::string text;
  std::optional<std::string> error;
};

// Why `program` ended with a failure: "P ended by signal N" when signal N ended it (`signal`,
// not 0), otherwise "P ended with exit status S" (also for a status above 128 it exited with).
std::string EndedText(std::string_view program, int status, int signal = 0);

// Runs the runtime program with `args`, then "--data-dir" and `dataDir`, and waits for it (no
// shell; standard input empty, or `input` when given).
EdgeResult Edge(const std::string& runtime, const std::string& dataDir,
                std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// Whether a `service status` run says the service runs: it succeeded and its text holds
// "running: true".
bool ServiceRunning(const EdgeResult& status);

// Puts `bytes` in place of the program at `path` (0755) through path.new, keeping the earlier
// one as path.old; a running program keeps running from the old file.
base::Status ReplaceExecutable(const std::string& path, std::string_view bytes);

// Both paths exist and name the same file.
bool SameFile(const std::string& a, const std::string& b);

// Asks `service status` each second until its text holds `marker` (present: true) or no longer
// holds it (present: false), up to `limit` on `clock`; false when the limit passed first.
bool WaitStatus(const std::string& runtime, const std::string& dataDir, std::string_view marker,
                bool present, base::Duration limit, base::Clock& clock);
// How a wait for a started service ended.
enum class Came { kServing, kStopped, kNotRunning, kNotAnswering };

// Asks `service status` every second on `clock` until the gateway runs by GatewayRuns (the
// service reported running, and the runtime it started says where it serves and answers there) on
// a client made afresh each time by `client` (kServing), for at most `limit`. A service reported
// running and then not (a runtime that ended at once: systemd reports a Type=exec service running
// as soon as its program started) is kStopped; at the limit, kNotRunning or kNotAnswering.
Came WaitServing(const std::string& runtime, const std::string& dataDir,
                 const std::function<Client()>& client,
                 const std::function<bool(const Client&)>& answers, base::Duration limit,
                 base::Clock& clock);

// Whether a program accepts connections on the listen address (dialled as the console dials it),
// within 1.5 s.
bool Listening(std::string_view listen);

// The --listen option as an install takes it: a host and a port from 1 to 65535; otherwise the
// reason, for a refusal before anything is written.
base::Status CheckListen(std::string_view listen);

// The credentials a design needs, from its project.json (none when it does not parse).
std::vector<project::SignIn> CredentialsWanted(std::string_view projectJson);

// The file name alone for a path inside the system's temporary folder, otherwise the path.
std::string BundleShown(const std::string& path);

// The listen arguments of a service install.
std::vector<std::string> ServiceListenArgs(std::string_view listen);
std::vector<std::string> InstallListenArgs(const Options& o);
// The plain-HTTP address of the web view on the network for such arguments; empty for none.
std::string LanWebUrl(const std::vector<std::string>& args);

// What the sequence uses from around it: replaced in tests, and filled by later parts (shortcuts,
// the web view, the live view).
struct InstallEnv {
  std::function<base::Result<Payload>()> loadRuntime = [] { return LoadRuntime(); };
  std::function<base::Result<std::string>(std::string_view)> findBundle =
      [](std::string_view given) { return FindBundle(given); };
  base::Clock* clock = &base::SystemClock();
  std::string portal;  // the design portal's address, named in the missing-credential note
  // Makes the shortcuts: a report for a note (may be empty), or the error.
  std::function<base::Result<std::string>(const Options&)> shortcuts;
  // Opens the web view in a browser.
  std::function<void(const Client&)> webView;
  // The live view until `until` is done.
  std::function<void(const Client&, const base::Context& until)> liveView;
  // Whether the runtime answers the client; empty: Answers (GET /healthz).
  std::function<bool(const Client&)> answers;
  // Whether some program accepts connections on a listen address, asked when the gateway did not
  // come up; empty: Listening.
  std::function<bool(std::string_view listen)> listening;
  // Whether the service can listen on the address, asked before anything is written; empty:
  // CheckListenFree.
  std::function<base::Status(const Options&, std::string_view listen)> checkListen;
  // How long a foreground runtime has to say where it serves (real time: its own start).
  std::chrono::seconds servedWait{30};
};

InstallEnv DefaultInstallEnv();

// The credentials step: the bundle's secrets.json into the store, then one note per needed
// credential.
void StorePasswords(const std::string& runtime, const bundle::Files& files, const Options& o,
                    const InstallEnv& env);

// Runs the runtime in the terminal (`run`) until Ctrl-C or its end.
void RunForeground(const std::string& runtime, const std::string& projectFile, const Options& o,
                   const InstallEnv& env);

// The whole sequence; failures go through Fail.
int Install(const Options& o, const InstallEnv& env);

}  // namespace tarveloquin::cmd::console
