// Remote management on and off: `remote enable` makes an administrator account, a self-signed
// certificate for this device and reinstalls the service on all interfaces over HTTPS with
// sign-in; `remote disable` reinstalls it on the loopback address; `remote status` says which
// mode is in force.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/state.hpp"
#include "service/service.hpp"

namespace tarveloquin::cmd::console {

// What the remote commands use from around them; replaced in tests.
struct RemoteEnv {
  base::Clock* clock = &base::SystemClock();
  // The registered service's command line.
  std::function<service::Installation()> installed;
  // Reads a secret line from standard input, with echo off on a terminal; `ended` tells whether
  // the input ended before a line feed.
  std::function<std::string(std::string_view prompt, bool* ended)> readSecret;
  // Whether standard input is a terminal (its end does not stop the password question).
  std::function<bool()> interactive;
  // Whether the runtime answers the client; empty: Answers (GET /healthz).
  std::function<bool(const Client&)> answers;
  // Whether the service can listen on an address, asked before anything is changed; empty:
  // CheckListenFree.
  std::function<base::Status(const Options&, std::string_view listen)> checkListen;
};

// The real service manager and terminal.
RemoteEnv DefaultRemoteEnv();

// The `remote` command with its action word (possibly empty).
int RemoteCmd(std::string_view word, const Options& o, const RemoteEnv& env);
void RemoteEnable(const std::string& runtime, const Options& o, const ConsoleState& st,
                  const RemoteEnv& env);
void RemoteDisable(const std::string& runtime, const Options& o, const ConsoleState& st,
                   const RemoteEnv& env);

// A new P-256 key and a self-signed server certificate for this machine's names and addresses:
// the certificate at `certPath` (0644), the key at `keyPath` (0600, SEC 1), their folder made
// with 0750. The first failure is returned; a file already written stays.
base::Status SelfSigned(const std::string& certPath, const std::string& keyPath);
// The same with the host name and interface addresses given (for tests).
base::Status SelfSignedFor(const std::string& certPath, const std::string& keyPath,
                           const std::string& hostName, const std::vector<std::string>& addresses);

// The listen arguments the installed service was given: `--listen` ADDR and, when it had it,
// `--lan`; empty without a service, without `--listen`, or with `--remote`.
std::vector<std::string> InstalledListenArgs(const service::Installation& installed);

}  // namespace tarveloquin::cmd::console
