// The gateway as an operating-system service: its registration, query and control. On Linux the
// service is the systemd unit "tarveloquin-gateway.service" (systemd.hpp); tests use the fake
// (fake.hpp). Callers: the `service` command, the management API's service routes, the site
// updater, the self-update applier and the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::service {

inline constexpr std::string_view kServiceName = "tarveloquin-gateway";
inline constexpr std::string_view kDisplayName = "Veltrane";
inline constexpr std::string_view kDescription = "Multi-protocol industrial software gateway";

// Texts that callers (the console program among them) rely on.
inline constexpr std::string_view kNotInstalled = "the service is not installed";
inline constexpr std::string_view kNeedsAdmin = "administrator rights are required: ";
inline constexpr std::string_view kCannotReach = "cannot reach the service manager: ";

// The answer of a query, also served as JSON by the management API.
struct State {
  bool supported = false;  // the service manager runs on this machine
  std::string manager;     // "systemd"
  bool installed = false;
  bool running = false;
  // "running", "stopped", "not installed", kCannotReach and the reason, or empty when the
  // service exists but its state cannot be read.
  std::string detail;
};

// {"supported", "manager", "installed", "running", "detail"}.
base::Json ToJson(const State& state);

// What an install registers. Only "install" reads more than nothing of it.
struct Settings {
  std::string dataDir;
  std::string config;  // absolute path of the project file, or empty
  std::string listen;  // management address, or empty
  bool remote = false;
  std::string tlsCert;  // absolute paths, used only with remote
  std::string tlsKey;
  bool lan = false;  // left out with remote
  bool activation = false;
};

// The installed service's command line after the program: "run", "--service", "--data-dir" DIR,
// then "--config" FILE, "--listen" ADDR, "--activation", "--lan" (without remote) and "--remote",
// "--tls-cert" CERT, "--tls-key" KEY, each only when set. The console reads it back.
std::vector<std::string> InstalledArgs(const Settings& settings);

// The registered service's command line as the service manager holds it.
struct Installation {
  bool exists = false;
  std::string program;            // empty when the command line could not be read
  std::vector<std::string> args;  // the words after the program
};

// The service control. Calls hold no state between them, so callers on several tasks need no
// lock; every call runs on the caller's task and may take as long as the service manager does.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Never fails: problems are reported in `detail`. Needs no rights.
  virtual State Query() = 0;

  // "install", "uninstall", "start" or "stop". Fails with kNeedsAdmin and the cause without the
  // rights to change services; with kNotInstalled for every action but install when there is no
  // service (also for a word that is no action); with "unknown action %q" for such a word
  // otherwise; with a text holding "already" for an install over an existing service and for a
  // start of a running one. Start and stop do not wait for the service to get there; uninstall
  // stops the service without waiting and removes it.
  virtual base::Status Control(std::string_view action, const Settings& settings) = 0;

  // Never fails: a failure reads as a service that does not exist, or one without a command line.
  virtual Installation Installed() = 0;
};

// "screen-helper", "--api" and "http://127.0.0.1:" with the port of the management address
// (trimmed first), or 8787 when the address has no port that can be split off.
std::vector<std::string> HelperArgs(std::string_view listen);

// Removes the screen helper's start entry of older installations. They had none on Linux, so
// there is nothing to remove.
void EnsureHelper();

}  // namespace tarveloquin::service
