// The gateway's main run: start-up in a fixed order (services, engine, project, management
// listener), the wait for the stop signal, and the shutdown in reverse order.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::cmd::gateway {

struct ServeOptions {
  std::string dataDir;
  std::string listen;  // empty: 127.0.0.1:8787
  std::string config;  // a project file: started at once
  bool activation = false;
  bool noUi = false;
  bool open = false;
  bool remote = false;
  bool lan = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string devOrigin;
  // A console run: the log is echoed to standard error and a taken management port falls back
  // to a free loopback port.
  bool interactive = true;
};

// The address the management API listens on without --listen.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8787";

// Splits "host:port" or "[host]:port" (the port may be empty, the host too); an address without
// a port, or with a colon in an unbracketed host, is an error.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Starts everything, waits until `stop` is done, shuts down and returns 0. A managed run without
// a design resumes the database's active deployment, and every managed run writes the boot note
// once it listens. A failure during the start prints its message to standard error and gives 1
// at once.
int Serve(const ServeOptions& options, const base::Context& stop);

// The `run` command after its flags: with `service` under the service manager, whose stop request
// ends the run; otherwise in the foreground until the first SIGINT, SIGTERM or SIGHUP (later ones
// are ignored while it shuts down; a SIGHUP the process was started ignoring, as under `nohup`,
// stays ignored). Returns the exit status.
int Run(const ServeOptions& options, bool service);

// Opens `url` in the desktop's browser without waiting; a failure is ignored.
void OpenBrowser(const std::string& url);

}  // namespace tarveloquin::cmd::gateway
