// The console's state file console.json in the data directory, and the console's client of the
// runtime's management API built from it.
#pragma once

#include <string.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/console/options.hpp"
#include "platform/http_client.hpp"
#include "service/serving.hpp"

namespace tarveloquin::cmd::console {

inline constexpr std::string_view kStateFileName = "console.json";
inline constexpr std::string_view kDefaultPort = "8787";

// What the console installed and how it reaches the runtime.
struct ConsoleState {
  std::string config;     // the installed design's project.json; empty: none through the console
  std::string designDir;  // the installed design's folder
  std::string listen;     // host:port the service was installed with
  bool remote = false;    // the service runs with --remote and TLS
  std::string tlsCert;    // remote mode's certificate (written only when not empty)
  std::string tlsKey;     // its private key (written only when not empty)
  std::string user;       // the account remote mode made or used (written only when not empty)

  bool operator==(const ConsoleState&) const = default;
};

// The bytes of console.json: indented by two, members in the order above, no newline at the end,
// < > & escaped.
std::string EncodeState(const ConsoleState& st);

// console.json of the data directory over the defaults (listen: the --listen option). A missing,
// unreadable or malformed file gives the defaults; a member of the wrong type is skipped.
ConsoleState LoadState(const Options& o);

// Makes the data directory with its parents and gives it mode 0750, also when it was there.
base::Status MakeDataDir(const std::string& dataDir);

// Writes console.json in place (0640), after making the data directory (MakeDataDir). A failure is
// not reported: the earlier file, if any, stays.
void SaveState(const Options& o, const ConsoleState& st);

// The address the console dials and shows for a listen address: a listen address without a host
// (":8787", every interface) is reached on 127.0.0.1; any other address is kept as it is.
std::string ReachableAddress(std::string_view listen);

// Where to reach a runtime that was asked for `listen` and serves on `served` (its own words: the
// wildcard address for an empty host, a number for a name): the asked address when that reaches
// the same listener (the same port, and the same host, a listener on every address, or a
// loopback one asked for as "localhost" or without a host), so the address shown is the one the
// user gave; otherwise the served address, a wildcard host dialled on the loopback address.
std::string DialAddress(std::string_view listen, std::string_view served);

// The runtime program's path in the install directory.
std::string RuntimeProgram(const Options& o);

// Whether the runtime is installed here: its program exists in the install directory, and
// console.json exists or the runtime's `service status` says "installed: true".
bool Installed(const Options& o);

// The console's client of the management API. Copies share the connection pool, the cookie jar
// and the sign-in; one task uses a client at a time.
class Client {
 public:
  std::string base;  // scheme, host and port, without a trailing slash
  std::shared_ptr<platform::HttpClient> http;
  Options o;
  ConsoleState st;
  // The runtime of the data directory, when one ran as the client was made: it says where it
  // serves, and `base` is that address. None: `base` is the recorded listen address, where no
  // answer is this installation's.
  std::optional<service::Serving> serving;

  // Sends one request to base + path. In remote mode, a certificate that cannot be read fails
  // every request.
  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          platform::HttpRequest request) const;

  // Signs in (remote mode only): the account is --user, else the state's, else asked; the
  // password --password ("-" reads it from standard input), else asked without echo. Once per
  // client and its copies: a later call gives the first one's outcome without asking again.
  base::Status SignIn(const base::Context& ctx) const;

  // The web view's address for a browser.
  std::string WebUrl() const;

  // The same client made again from the data directory's serving file as it is now (the runtime
  // may have come back on another address, or be gone); the connections, the cookie jar and the
  // sign-in stay shared.
  Client Again() const;

  std::string pinError;  // why the pinned certificate cannot be used; empty when it can

  // Signs in again with the account and password the first sign-in used (a runtime that started
  // again has forgotten the session); fails without asking when there was none.
  base::Status SignInAgain(const base::Context& ctx) const;

  base::Status SignInOnce(const base::Context& ctx) const;
  // One POST /api/login.
  base::Status Login(const base::Context& ctx, const std::string& user,
                     const std::string& password) const;

  // The outcome of the first sign-in, shared by the copies, and what it signed in with, kept for
  // a sign-in after the runtime's restart (a password piped in cannot be read twice).
  struct SignedIn {
    std::mutex mu;
    std::optional<base::Status> outcome;  // guarded by mu
    std::string user;                     // guarded by mu
    std::string password;                 // guarded by mu
    // explicit_bzero: a plain fill before the buffer is freed is a dead store the compiler drops.
    ~SignedIn() { ::explicit_bzero(password.data(), password.size()); }
  };
  std::shared_ptr<SignedIn> signedIn = std::make_shared<SignedIn>();
};

Client ApiClient(const Options& o, const ConsoleState& st);

// The addresses of the machine's network interfaces in the system's order, without loopback and
// link-local ones; empty when they cannot be had.
std::vector<std::string> LocalAddresses();
// The first IPv4 address of LocalAddresses (also one in the IPv4-mapped IPv6 form), or empty.
std::string FirstLanAddress();
// The same over a given list (for tests).
std::string FirstLanAddressOf(const std::vector<std::string>& addresses);

}  // namespace tarveloquin::cmd::console
