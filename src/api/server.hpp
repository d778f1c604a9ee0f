// The management API: the HTTP interface behind the configuration UI. Every request passes the
// guard (security headers, admission by host name, the Origin check, sign-in where the mode asks
// for it), then the route multiplexer. Routes are functions from a request to a result, wrapped
// by Handle with a minimum role; the result is written as JSON or as a download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "base/task.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::store {
class Store;
struct Deployment;
}  // namespace tarveloquin::store
namespace tarveloquin::secrets {
class Store;
}
namespace tarveloquin::engine {
class Engine;
}
namespace tarveloquin::service {
class ServiceManager;
struct State;
}  // namespace tarveloquin::service
namespace tarveloquin::health {
class Sampler;
}
namespace tarveloquin::project {
struct Project;
}
namespace tarveloquin::validation {
struct Report;
}
namespace tarveloquin::project {
struct Destination;
}
namespace tarveloquin::protocols::modbus {
class Manager;
}

namespace tarveloquin::api {

struct Health;
class Jobs;
class InstalledRecords;
class Inbox;
struct OpenedBundle;
struct BundleView;
class ScreenRelay;

inline constexpr std::string_view kSessionCookie = "qel_session";
inline constexpr std::string_view kProductName = "Veltrane";
inline constexpr std::string_view kLocalUser = "local";
inline constexpr std::string_view kAnonymousUser = "anonymous";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";
// The largest JSON request body that is read.
inline constexpr std::size_t kMaxJsonBody = std::size_t{64} << 20;
// The largest sign-in body that is read (a name and a password); a longer one is refused.
inline constexpr std::size_t kMaxLoginBody = 4096;
// A session ends when it is not used for this long.
inline constexpr base::Duration kSessionIdle = std::chrono::minutes(30);
// A failed sign-in is answered after this wait.
inline constexpr base::Duration kLoginFailureDelay = std::chrono::milliseconds(400);
// This many failed sign-ins from one address within the window lock the address out.
inline constexpr int kLoginFailureLimit = 10;
inline constexpr base::Duration kLoginFailureWindow = std::chrono::minutes(10);
inline constexpr base::Duration kLoginLockout = std::chrono::minutes(10);

// What a caller of the fleet hub is told while remote access is switched off.
inline constexpr std::string_view kRemoteTurnedOff =
    "remote access from the site was turned off at this gateway";

// The line the program prints when it starts in local-network mode.
inline constexpr std::string_view kLanStartLine =
    "open to the local network over plain http; without sign-in callers can only view";

// The caller of one request.
struct Identity {
  std::string name;
  std::string role;
  // The request came through the fleet hub's tunnel (set by Server::ServeAs).
  bool tunnel = false;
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
// The status of the first route error in the error's chain of causes; a refusal of the project
// store for a clash of identifiers (project::kDuplicateId) counts as 400.
std::optional<int> ApiStatus(const base::Error& err);

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store", compact JSON (<, >
// and & escaped) and a line feed.
platform::HttpServerResponse JsonReply(int status, const base::Json& value);
// The error's route status (else 500) with {"error": text}.
platform::HttpServerResponse ErrorReply(const base::Error& err);
// The one reader of JSON request bodies, which every route uses: the body is judged on its first
// kMaxJsonBody bytes, and every failure is a route error with status 400 whose text begins
// "request body is not valid JSON: ".
// The body as a JSON value.
base::Result<base::Json> ReadJsonValue(const Request& r);
// That route error for the reason `cause`.
base::Error BodyError(const base::Error& cause);
// The body as one JSON object handed to `fill` with members matched regardless of case.
base::Status ReadJsonBody(const Request& r, const std::function<void(base::ObjectReader&)>& fill);
// The body as one record of the project model (its keys as the model writes them), read with
// the record's FromJson.
template <typename T>
base::Status ReadBodyRecord(const Request& r, T& out) {
  auto parsed = ReadJsonValue(r);
  if (!parsed) return base::Fail(parsed.error());
  if (auto st = FromJson(*parsed, "", out); !st) return base::Fail(BodyError(st.error()));
  return {};
}

// Rank of a role: viewer 1, operator 2, admin 3, anything else 0.
int RoleRank(std::string_view role);
bool Allowed(std::string_view role, std::string_view needed);
bool IsRole(std::string_view role);
// The attached identity, or the local administrator.
Identity IdentityOf(const Request& r);

// Host header tests of the guard. The host part of the header (port and brackets taken off) by the
// one loopback rule, platform::IsLoopbackHost.
bool IsLoopbackHost(std::string_view host);
// Any IP literal, or the machine's host name (also with ".local"), regardless of case.
bool IsDeviceHost(std::string_view host, std::string_view machineHostName);
// A terminal size from the text of a query parameter: `def` when it is not a decimal number or
// is below 2, else the number but at most `max`.
int ClampSize(std::string_view text, int def, int max);

// The error of a design check or install while the design has no link to the portal.
inline constexpr std::string_view kNoSiteLink =
    "this design's bundle carried no link to the site; download Ostrovel for this device again to "
    "get one";

// The design-portal updater the API owns. Its own subsystem builds the real one; until then the
// API uses an idle one.
class Updater {
 public:
  virtual ~Updater() = default;
  // The design-update state document (GET /api/update, "update" of the runtime status).
  virtual base::Json Status() const = 0;
  // A bundle was installed (upload, inbox or portal); called under the install lock.
  virtual void InstalledFromBundle(const OpenedBundle& b) = 0;
  // One design-state exchange with the portal (POST /api/update/check).
  virtual base::Status Check() = 0;
  // An operator's word that the runtime build whose update failed last may be fetched again
  // (`by` names the operator): a failed update holds its version back until an operator asks
  // for a check, so that an update that failed for a cause outside the build (a power cut in its
  // trial start) does not bar the build for good. Called by the check route before Check, which
  // audits the word; returns the version let go, empty when none was held back.
  virtual std::string RetryFailedSoftware(std::string_view by) {
    (void)by;
    return {};
  }
  // Downloads and installs the design version the portal holds (POST /api/update/install).
  virtual base::Status Install(std::string_view reason) = 0;
  // Records whether offered design versions are installed without asking.
  virtual base::Status SetAutoAccept(bool on) = 0;
  // Wakes the check loop when an offer is due for automatic install.
  virtual void FollowUp() = 0;
  // Ends the updater's tasks and cuts short the portal exchanges under way; the updater still
  // answers afterwards (Status), so callers that reach it while the server ends find it.
  virtual void Stop() {}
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
  // Tests: called right before each change a bundle install makes to the design, the journal and
  // the record, so that a test can end the process there.
  std::function<void()> installStep;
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
  // The machine's host name for the local-network host test; empty: platform::HostName.
  std::function<std::string()> hostName;
  // Builds the updater; empty: an idle one.
  std::function<std::unique_ptr<Updater>(Server&)> newUpdater;
  // The process's one writer of the installed-design record; null: one of the API's own for the
  // data directory.
  InstalledRecords* installed = nullptr;
};

// The configuration keys of a destination kind whose schema field is a secret.
std::vector<std::string> SecretKeysOf(std::string_view kind);
// The configuration without its secret fields, their values dropped.
base::Json StripSecrets(std::string_view kind, const base::Json& config);
// The stem of the file name of every download of the API.
std::string SlugName(std::string_view name);
// Reads a design file: decodes it, requires the project format and normalises the project. A
// file that cannot be read gives the file system's error unchanged.
base::Result<project::Project> ReadProjectFile(const std::string& path);

// The HTTP server settings the API needs in its mode: at most 256 connections (64 from one
// address) and 64 event streams (16 from one address); beyond loopback a body must arrive within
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

  // The guard around the route multiplexer, for the HTTP server. Its head check answers the
  // guard's refusals and the role check from the request's head, before the body is read.
  platform::HttpService Handler();
  // Serves one request on the route table without the guard, as `who` marked as a tunnel
  // caller: the entry of requests that arrive through the fleet hub's tunnel, whose caller the
  // hub names. Nothing else may call it: it checks no session, origin or address.
  platform::HttpServerResponse ServeAs(const platform::HttpServerRequest& http, Identity who);
  // The handler for requests that arrive through the fleet hub's tunnel (remote.cpp): the
  // user and role the hub names in X-Remote-User and X-Remote-Role, the sign-in paths refused,
  // everything else served through ServeAs. Every request reads the remote-access switch anew.
  platform::HttpHandler RemoteHandler();

  // Routes are registered before the HTTP server starts; afterwards the table is only read.
  // Registers a route whose callers need at least `minRole`.
  base::Status Handle(std::string_view pattern, std::string_view minRole, RouteFn fn);
  // Registers a handler without the role check.
  base::Status HandleRaw(std::string_view pattern, HandlerFn fn);

  // One registered route: its pattern as given and its minimum role (empty: no role check).
  struct RouteEntry {
    std::string pattern;
    std::string role;
  };
  // Every registered route in the order of registration.
  const std::vector<RouteEntry>& Routes() const { return routes_; }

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
  Updater& DesignUpdater() { return *updater_; }
  // The credential store; null when the server was built without one.
  secrets::Store* Credentials() const { return secrets_; }
  base::Clock& ClockOf() const { return clock_; }
  const diag::LogFn& LogOf() const { return log_; }
  // The installed-design record's one writer.
  InstalledRecords& Installed() const { return *installed_; }
  // Whether users of the site may reach this gateway through the fleet hub: the record read
  // anew; a record that cannot be read says no.
  bool RemoteAllowed() const;
  // The screen relay (remote_screen.hpp): whether a screen helper is connected now, and the key
  // the newest started helper was given (only a helper that shows it is admitted).
  bool ScreenHelperConnected() const;
  void SetScreenHelperKey(std::string key);
  // Remote shells open now (remote_shell.cpp).
  int OpenShells() const;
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

  // The deployment the configuration database holds active: its version, 0 when none.
  base::Result<std::int64_t> ActiveVersion();
  // Under the design lock: makes `version` the active deployment again and starts it on the
  // engine, as a rollback does (a site install that did not start puts the previous one back).
  // `activated` tells whether the database names it active again.
  base::Status ReactivateDeployment(std::int64_t version, bool& activated);
  // The operating-system service's state; without a service manager, one that cannot be reached.
  service::State ServiceQuery();

  // Starts the configuration database's active deployment on the engine and watches it for
  // known-good; called once at start-up when the runtime was given no design file. Failures are
  // only logged: the runtime then stays idle until a project is deployed.
  void ResumeActive();
  // Runtime status, control and health.
  // The runtime status document: "deployment", "health", "rollbackTarget", "runtime", "update".
  // Never fails; a failed lookup is null.
  base::Json RuntimeStatus();
  // Reads, validates and starts the design file given at start (Config), under the design lock.
  // Errors: 409 (unreadable file), 422 (validation errors), or the engine's start error.
  base::Status StartHeadless();
  // The health verdict, worked out afresh.
  api::Health Health();

  // Design bundles (bundle_install.cpp). Opening checks a bundle held in memory and changes
  // nothing: 400 for a bundle a user can mend by choosing another, 422 for a design that does not
  // validate here.
  base::Result<OpenedBundle> OpenBundle(std::string_view data, BundleView& view) const;
  // Installs an opened bundle as `user` and completes its view. The caller holds InstallLock.
  // Errors carry no status (500 at the routes) but the refused folder name (400).
  base::Status InstallBundle(std::string_view user, const OpenedBundle& b, BundleView& view);
  // Keeps installs of uploads, the inbox and the site updater apart, and the deployment routes
  // that change the active deployment out of an install's roll-back; taken before designMu_.
  std::mutex& InstallLock() { return installMu_; }
  // Starts watching the data directory's inbox folder (inbox.cpp); without a data directory it
  // does nothing.
  void StartInbox();
  // Event streams open right now.
  std::size_t OpenEventStreams() const { return openStreams_.load(); }

 private:
  friend class Inbox;
  Server(Deps deps, Options options);
  platform::HttpServerResponse Serve(const platform::HttpServerRequest& http);
  // The route table's answer to a request the guard let through.
  platform::HttpServerResponse Dispatch(Request& r);
  platform::HttpHeadDecision Head(const platform::HttpServerRequest& http);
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

  // Gateway description, credentials, audit and the operating-system service.
  base::Result<Reply> Info(Request& r);
  base::Result<Reply> ListSecrets(Request& r);
  base::Result<Reply> SetSecret(Request& r);
  base::Result<Reply> AuditTrail(Request& r);
  base::Result<Reply> ServiceState(Request& r);
  base::Result<Reply> ServiceAction(Request& r);
  base::Status UninstallRoutes();
  // The remote access switch.
  base::Status RemoteAccessRoutes();
  // The screen relay: the helper's route, and the viewer's side called by RemoteHandler. Both
  // admit the caller here and hand the request to the relay.
  platform::HttpServerResponse ScreenHelper(Request& r);
  platform::HttpServerResponse RemoteScreen(const platform::HttpServerRequest& http,
                                            const std::string& name, const std::string& role);
  // The end of a remote screen or shell (`what`) that `name` opened at `since`: audited as
  // "remote-<what>" "closed after …" and logged.
  void RemoteClosed(std::string_view name, std::string_view what, base::Instant since);
  // The screen relay with what it needs of this server; made once, by New.
  std::shared_ptr<ScreenRelay> NewScreenRelay();
  // A command shell for a caller of the hub, called by RemoteHandler.
  platform::HttpServerResponse RemoteShell(const platform::HttpServerRequest& http,
                                           const std::string& name, const std::string& role);
  // The design update and software update switch routes (update_routes.cpp).
  base::Status UpdateRoutes();
  base::Result<Reply> SetOta(Request& r);
  base::Result<Reply> SetUpdateSettings(Request& r);
  base::Result<Reply> SetRemoteAccess(Request& r);
  // The bundle routes; ReadBundle opens the request's body.
  base::Status BundleRoutes();
  base::Result<OpenedBundle> ReadBundle(const Request& r, BundleView& view) const;
  // Writes one audit record in `user`'s name; a failure to store is only logged.
  void AuditAs(std::string_view user, std::string_view action, std::string_view detail);

  // Backup and restore.
  base::Result<Reply> BackupRoute(Request& r);
  base::Result<Reply> RestoreRoute(Request& r);
  // The backup document; with a passphrase (8 bytes or more) sealed with the credentials.
  base::Result<std::string> Backup(std::string_view passphrase);
  // Saves the backup's projects and credentials; answers the number of projects.
  base::Result<std::int64_t> Restore(const base::Json& document, std::string_view passphrase);
  // The route table and the API description.
  platform::HttpServerResponse OpenApi(Request& r);
  // Project routes.
  base::Result<Reply> ListProjects(Request& r);
  base::Result<Reply> CreateProject(Request& r);
  base::Result<Reply> GetProject(Request& r);
  base::Result<Reply> PutProject(Request& r);
  base::Result<Reply> DeleteProject(Request& r);
  base::Result<Reply> CloneProject(Request& r);
  base::Result<Reply> ExportProject(Request& r);
  base::Result<Reply> ImportProject(Request& r);
  base::Result<Reply> ValidateProject(Request& r);
  base::Result<Reply> ExportIoTagFile(Request& r);
  base::Result<Reply> ImportIoTagFile(Request& r);
  // The identifiers of the destinations and devices of every stored deployment (the owners of
  // credentials a deployment runs with); absent when they cannot be read.
  std::optional<std::set<std::string>> DeployedCredentialOwners();

  // Machine template routes.
  base::Result<Reply> ListTemplates(Request& r);
  base::Result<Reply> SaveTemplate(Request& r);
  base::Result<Reply> GetTemplate(Request& r);
  base::Result<Reply> EditTemplate(Request& r);
  base::Result<Reply> DeleteTemplate(Request& r);
  base::Result<Reply> ExportTemplate(Request& r);
  base::Result<Reply> ImportTemplate(Request& r);
  base::Result<Reply> InstantiateTemplate(Request& r);
  // Deployments, rollback, redeploy and known-good (deployments.cpp).
  base::Result<Reply> ListDeployments(Request& r);
  base::Result<Reply> DeployProject(Request& r);
  base::Result<Reply> Rollback(Request& r);
  base::Result<Reply> ShowDeployment(Request& r);
  base::Result<Reply> DiffDeployments(Request& r);
  base::Result<Reply> Redeploy(Request& r);
  base::Result<Reply> RestoreVersion(Request& r);
  // Under the design lock: stores `p` as the new active deployment, starts it and watches it.
  base::Result<store::Deployment> StartNewDeployment(std::string_view user,
                                                     const project::Project& p,
                                                     std::string_view note);
  base::Status StartOnEngine(const project::Project& p, std::int64_t version);
  // After the known-good delay, marks `version` known-good when the engine still runs it.
  void WatchKnownGood(std::int64_t version);

  // Deployment package (package.cpp).
  base::Result<Reply> DownloadDeploymentPackage(Request& r);
  // Runtime status and control, the event stream and health.
  base::Result<Reply> GetRuntime(Request& r);
  base::Result<Reply> RuntimeAction(Request& r);
  // Starts the design file or the active deployment; the caller holds designMu_.
  base::Status StartLocked();
  base::Status StartHeadlessLocked();
  platform::HttpServerResponse Events(Request& r);
  void StreamEvents(platform::HttpStreamWriter& w, const platform::HeaderList& headers,
                    bool watchSession);
  base::Result<Reply> GetHealth(Request& r);
  platform::HttpServerResponse Healthz(Request& r);
  // Engineering and commissioning: serial ports, discovery and scan jobs, connection tests.
  base::Status EngineeringRoutes();
  base::Result<Reply> SerialPorts(Request& r);
  base::Result<Reply> DiscoverState(Request& r);
  base::Result<Reply> StartDiscover(Request& r);
  base::Result<Reply> StartDiscoverUnits(Request& r);
  base::Result<Reply> StopDiscover(Request& r);
  base::Result<Reply> ScanState(Request& r);
  base::Result<Reply> StartScan(Request& r);
  base::Result<Reply> StopScan(Request& r);
  base::Result<Reply> TestDevice(Request& r);
  base::Result<Reply> TestReadTags(Request& r);
  base::Result<Reply> TestInterpret(Request& r);
  base::Result<Reply> TestDestination(Request& r);
  // The engine's Modbus bus manager; a 400 route error when the runtime has none.
  base::Result<protocols::modbus::Manager*> ModbusManager() const;
  // Whether the stored credentials of the destination's id may be used for it: only when a
  // running, deployed or saved destination of that id has the same kind and endpoint.
  bool StoredSecretsFor(const project::Destination& dest);

  // Live values, writes, trends, traffic and logs.
  base::Status LiveRoutes();
  base::Status DiagnosticRoutes();
  base::Result<Reply> Live(Request& r);
  base::Result<Reply> WriteTag(Request& r);
  base::Result<Reply> RecentWrites(Request& r);
  base::Result<Reply> Trends(Request& r);
  base::Result<Reply> Traffic(Request& r);
  base::Result<Reply> SwitchTraffic(Request& r);
  base::Result<Reply> Logs(Request& r);

  // Alarm states and history.
  base::Status AlarmRoutes();
  base::Result<Reply> Alarms(Request& r);
  base::Result<Reply> AcknowledgeAlarms(Request& r);
  base::Result<Reply> ClearAlarmHistory(Request& r);
  // The BACnet object map of a posted project's BACnet device destination.
  base::Result<Reply> BacnetObjects(Request& r);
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
  std::unique_ptr<InstalledRecords> ownInstalled_;  // when Deps gave none
  InstalledRecords* installed_ = nullptr;
  std::shared_ptr<health::Sampler> sampler_;

  Router mux_;
  std::vector<HandlerFn> handlers_;
  std::vector<RouteEntry> routes_;

  mutable std::mutex configMu_;
  // The design lock: held from storing a new active deployment until the engine runs it, and by
  // every runtime start, stop and restart, so the engine always ends up running what the
  // database says is active.
  std::mutex designMu_;
  // The install lock (InstallLock).
  std::mutex installMu_;

  mutable std::mutex sessMu_;
  std::map<std::string, Session> sessions_;

  LoginThrottle throttle_{clock_, kLoginFailureLimit, kLoginFailureWindow, kLoginLockout};

  // One known-good watch; `done` is set when its task has nothing more to do.
  struct KnownGoodWatch {
    std::atomic<bool> done{false};
    std::optional<base::Task> task;
  };
  // The watches end with the server (a waiting one is stopped), before what they use goes.
  std::mutex watchMu_;
  std::vector<std::unique_ptr<KnownGoodWatch>> watches_;  // guarded by watchMu_
  std::atomic<std::size_t> openStreams_{0};
  // The screen relay (remote_screen.hpp); its sessions share it.
  std::shared_ptr<ScreenRelay> screen_;
  // Remote shells between admission and their end.
  std::shared_ptr<std::atomic<int>> shells_ = std::make_shared<std::atomic<int>>(0);
  // The commissioning jobs; declared late, so their tasks end first.
  std::shared_ptr<Jobs> jobs_;
  // The inbox watcher, once started; declared last, so its task ends before anything it uses.
  std::unique_ptr<Inbox> inbox_;
};

}  // namespace tarveloquin::api
