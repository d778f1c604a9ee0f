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
#include "cmd/console/edge.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/runtime.hpp"
#include "project/signins.hpp"
#include "service/service.hpp"

namespace tarveloquin::cmd::console {

class Client;

inline constexpr std::string_view kRuntimeFileName = "tarveloquin-edge";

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
  // The service registered on this machine, read before anything is stopped; empty: the
  // service manager's.
  std::function<service::Installation()> registered;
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

// What refuses an install before anything is stopped or written: a gateway run by hand on the
// data directory, a data directory not the gateway's to take, a --listen address without a port,
// and (for a service) an address the service could not listen on.
base::Status RefusedBeforeInstall(const Options& o, const InstallEnv& env);

// The whole sequence; failures go through Fail.
int Install(const Options& o, const InstallEnv& env);

}  // namespace tarveloquin::cmd::console
