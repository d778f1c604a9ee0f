// The management API: the HTTP interface behind the configuration UI. Every request passes the
// guard (security headers, admission by host name, the Origin check, sign-in where the mode asks
// for it), then the route multiplexer. Routes are functions from a request to a result, wrapped
// by Handle with a minimum role; the result is written as JSON or as a download.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/router.hpp"
#include "api/throttle.hpp"
#include "api/ui.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::store {
class Store;
}
namespace tarveloquin::secrets {
class Store;
}
namespace tarveloquin::engine {
class Engine;
}
namespace tarveloquin::service {
class ServiceManager;
}
namespace tarveloquin::health {
class Sampler;
}
namespace tarveloquin::project {
struct Project;
}
namespace tarveloquin::validation {
struct Report;
}

namespace tarveloquin::api {

inline constexpr std::string_view kSessionCookie = "qel_session";
inline constexpr std::string_view kProductName = "Veltrane";
inline constexpr std::string_view kLocalUser = "local";
inline constexpr std::string_view kAnonymousUser = "anonymous";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";
// The largest JSON request body that is read.
inline constexpr std::size_t kMaxJsonBody = std::size_t{64} << 20;
// A session ends when it is not used for this long.
inline constexpr base::Duration kSessionIdle = std::chrono::minutes(30);
// A failed sign-in is answered after this wait.
inline constexpr base::Duration kLoginFailureDelay = std::chrono::milliseconds(400);
// This many failed sign-ins from one address within the window lock the address out.
inline constexpr int kLoginFailureLimit = 10;
inline constexpr base::Duration kLoginFailureWindow = std::chrono::minutes(10);
inline constexpr base::Duration kLoginLockout = std::chrono::minutes(10);

// The line the program prints when it starts in local-network mode.
inline constexpr std::string_view kLanStartLine =
    "open to the local network over plain http; without sign-in callers can only view";

// The caller of one request.
struct Identity {
  std::string name;
  std::string role;
};

// One request as routes see it.
struct Request {
  const platform::HttpServerRequest& http;
  std::string path;   // as sent, without the query
  std::string query;  // after "?", without it
  // Attached by the guard (a signed-in caller, or a caller of a restricted mode); absent: the
  // local administrator.
  std::optional<Identity> identity;
  // Values of the route pattern's wildcards, percent-decoded.
  std::map<std::string, std::string> params;

  std::string Param(const std::string& name) const;
  std::optional<std::string> Header(std::string_view name) const;
};

// A result written as a download rather than JSON.
struct RawResponse {
  std::string contentType;
  std::string filename;  // empty: an inline body
  std::string body;
};

// What a route answers on success: a JSON value (null when it has nothing to say) or raw bytes.
using Reply = std::variant<base::Json, RawResponse>;
using RouteFn = std::function<base::Result<Reply>(Request&)>;
using HandlerFn = std::function<platform::HttpServerResponse(Request&)>;

// A route error with the HTTP status it is answered with. Its text is `message` alone.
base::Error ApiError(int status, std::string message);
// The status of the first route error in the error's chain of causes.
std::optional<int> ApiStatus(const base::Error& err);

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store", compact JSON (<, >
// and & escaped) and a line feed.
platform::HttpServerResponse JsonReply(int status, const base::Json& value);
// The error's route status (else 500) with {"error": text}.
platform::HttpServerResponse ErrorReply(const base::Error& err);
// Reads the body (at most kMaxJsonBody bytes of it) as one JSON object and hands it to `fill`
// with members matched regardless of case. Every failure is a route error with status 400.
base::Status ReadJsonBody(const Request& r, const std::function<void(base::ObjectReader&)>& fill);

// Rank of a role: viewer 1, operator 2, admin 3, anything else 0.
int RoleRank(std::string_view role);
bool Allowed(std::string_view role, std::string_view needed);
bool IsRole(std::string_view role);
// The attached identity, or the local administrator.
Identity IdentityOf(const Request& r);

// Host header tests of the guard.
bool IsLoopbackHost(std::string_view host);
// Any IP literal, or the machine's host name (also with ".local"), regardless of case.
bool IsDeviceHost(std::string_view host, std::string_view machineHostName);
// True for an address in 127.0.0.0/8, ::1 or an IPv4-mapped loopback address.
bool IsLoopbackAddress(std::string_view ip);
// The operating system's host name; empty when it cannot be read.
std::string MachineHostName();

// The design-portal updater the API owns. Its own subsystem builds the real one; until then the
// API uses an idle one.
class Updater {
 public:
  virtual ~Updater() = default;
  // The design-update state document (GET /api/update, "update" of the runtime status).
  virtual base::Json Status() const = 0;
};
std::unique_ptr<Updater> NewIdleUpdater();

struct Options {
  std::string version;
  std::string dataDir;
  bool remote = false;  // HTTPS, any host name, sign-in required
  bool lan = false;     // plain HTTP at a network address; never set with `remote`
  std::string devOrigin;
  // The UI files served to every request no route takes; null: a notice that the build has none.
  const UiTree* ui = nullptr;
  base::Duration knownGoodAfter{0};  // zero or less: 30 s
  bool commissioning = false;
  std::string config;  // the design file given at start; see Server::Config
  bool activation = false;
  std::function<void()> onDesignInstalled;
};

class Server;

struct Deps {
  store::Store* store = nullptr;  // required
  secrets::Store* secrets = nullptr;
  // The engine the runtime routes control and read; null in tests of routes that need none.
  engine::Engine* engine = nullptr;
  // The operating system's service manager; null: the service routes say it is unsupported.
  service::ServiceManager* services = nullptr;
  // The API's one resource sampler, shared by the runtime status, the health evaluation and the
  // commissioning jobs; null: one of the data directory.
  std::shared_ptr<health::Sampler> sampler;
  diag::LogFn log;
  base::Clock* clock = nullptr;  // null: the system clock
  // The machine's host name for the local-network host test; empty: MachineHostName.
  std::function<std::string()> hostName;
  // Builds the updater; empty: an idle one.
  std::function<std::unique_ptr<Updater>(Server&)> newUpdater;
};

// The configuration keys of a destination kind whose schema field is a secret.
std::vector<std::string> SecretKeysOf(std::string_view kind);
// The configuration without its secret fields, their values dropped.
base::Json StripSecrets(std::string_view kind, const base::Json& config);
// The stem of the file name of every download of the API.
std::string SlugName(std::string_view name);

// The HTTP server settings the API needs in its mode: beyond loopback a body must arrive within
// 60 s, a reply be written within 60 s (streams excepted) and an idle connection closes after
// 120 s.
platform::HttpServerOptions HttpOptionsFor(const Options& options,
                                           platform::HttpServerOptions base = {});

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Deps deps, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The guard around the route multiplexer, for the HTTP server.
  platform::HttpHandler Handler();

  // Routes are registered before the HTTP server starts; afterwards the table is only read.
  // Registers a route whose callers need at least `minRole`.
  base::Status Handle(std::string_view pattern, std::string_view minRole, RouteFn fn);
  // Registers a handler without the role check.
  base::Status HandleRaw(std::string_view pattern, HandlerFn fn);

  // Writes one audit record in the caller's name; a failure to store is only logged.
  void Audit(const Request& r, std::string_view action, std::string_view detail);

  struct Session {
    std::string user;
    std::string role;
    base::Instant lastSeen;
  };
  struct AuthResult {
    std::string user;
    std::string role;
    bool live = false;
  };
  // Looks up the request's session cookie; a live session's idle time restarts, an expired one
  // is removed.
  AuthResult Authenticate(const Request& r);
  // Number of sessions held (live or not yet swept).
  std::size_t SessionCount() const;

  const Options& Opts() const { return opt_; }
  // The design file; set once in activation mode while requests run.
  std::string Config() const;
  void SetConfig(std::string path);
  const Updater& DesignUpdater() const { return *updater_; }
  // Null when the server was built without one.
  engine::Engine* EngineOf() const { return engine_; }

  // Project helpers shared by the project, deployment, runtime and template routes.
  // The saved project named by the path parameter "id"; every failure is a 404 route error.
  base::Result<project::Project> Project(const Request& r);
  // Design validation, then the check that every credential an enabled destination needs is
  // stored. Never fails: findings are issues.
  validation::Report Validate(const project::Project& p);
  // Moves the secret fields of the project's destinations into the credential store.
  base::Status ExtractSecrets(project::Project& p);

 private:
  Server(Deps deps, Options options);
  platform::HttpServerResponse Serve(const platform::HttpServerRequest& http);
  // Steps of the guard; an answer stops the request.
  std::optional<platform::HttpServerResponse> Guard(Request& r, platform::HeaderList& headers);
  base::Status RegisterRoutes();

  // Sign-in and accounts.
  platform::HttpServerResponse Login(Request& r);
  platform::HttpServerResponse SessionState(Request& r);
  base::Result<Reply> Logout(Request& r);
  base::Result<Reply> ListUsers(Request& r);
  base::Result<Reply> SaveUser(Request& r);
  base::Result<Reply> DeleteUser(Request& r);
  std::string NewSession(std::string user, std::string role);
  void EndSessionsOf(std::string_view user);
  void SweepSessions();
  std::string SessionCookie(const std::string& token) const;

  // The OPC UA server's certificate.
  base::Result<Reply> OpcuaCertificate(Request& r);
  base::Result<Reply> RegenerateOpcuaCertificate(Request& r);

  Options opt_;
  store::Store* store_;
  secrets::Store* secrets_;
  engine::Engine* engine_;
  service::ServiceManager* services_;
  diag::LogFn log_;
  base::Clock& clock_;
  std::string hostName_;
  std::unique_ptr<Updater> updater_;
  std::shared_ptr<health::Sampler> sampler_;

  Router mux_;
  std::vector<HandlerFn> handlers_;

  mutable std::mutex configMu_;
  // The design lock: held from storing a new active deployment until the engine runs it, and by
  // every runtime start, stop and restart, so the engine always ends up running what the
  // database says is active.
  std::mutex designMu_;

  mutable std::mutex sessMu_;
  std::map<std::string, Session> sessions_;

  LoginThrottle throttle_{clock_, kLoginFailureLimit, kLoginFailureWindow, kLoginLockout};
};

}  // namespace tarveloquin::api
