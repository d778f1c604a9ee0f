#include "api/server.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "api/bundle_install.hpp"
#include "api/inbox.hpp"
#include "api/installed.hpp"
#include "api/remote_screen.hpp"
#include "base/text.hpp"
#include "health/sampler.hpp"
#include "platform/host.hpp"
#include "project/normalize.hpp"
#include "screen/helper.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {

namespace {

// One kind per status a route may answer with, so the status survives wrapping.
struct StatusKind {
  int status;
  base::ErrorKind kind;
};
constexpr std::array<StatusKind, 14> kStatusKinds{{
    {400, base::ErrorKind{"bad request"}},
    {401, base::ErrorKind{"unauthorized"}},
    {403, base::ErrorKind{"forbidden"}},
    {404, base::ErrorKind{"not found"}},
    {405, base::ErrorKind{"method not allowed"}},
    {409, base::ErrorKind{"conflict"}},
    {410, base::ErrorKind{"gone"}},
    {413, base::ErrorKind{"too large"}},
    {422, base::ErrorKind{"unprocessable"}},
    {423, base::ErrorKind{"locked"}},
    {429, base::ErrorKind{"too many requests"}},
    {500, base::ErrorKind{"internal"}},
    {502, base::ErrorKind{"bad gateway"}},
    {503, base::ErrorKind{"unavailable"}},
}};
constexpr base::ErrorKind kOtherStatus{"api status"};

// The host part of a Host header: the port split off when there is one, then every leading and
// trailing bracket removed.
std::string HostPart(std::string_view host) {
  std::string_view h = host;
  if (h.starts_with('[')) {
    std::size_t close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':' &&
        h.find(':', close + 2) == std::string_view::npos) {
      h = h.substr(0, close + 1);
    }
  } else {
    std::size_t colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) {
      h = h.substr(0, colon);
    }
  }
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

bool IsIpLiteral(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

class IdleUpdater : public Updater {
 public:
  base::Json Status() const override {
    base::Json j = base::Json::object();
    j["state"] = "idle";
    return j;
  }
  void InstalledFromBundle(const OpenedBundle&) override {}
  base::Status Check() override { return base::Fail(std::string(kNoSiteLink)); }
  base::Status Install(std::string_view) override { return base::Fail(std::string(kNoSiteLink)); }
  base::Status SetAutoAccept(bool) override {
    return base::Fail("this gateway has no site updater");
  }
  void FollowUp() override {}
};

platform::HttpServerResponse ForbiddenReply(std::string message) {
  return ErrorReply(ApiError(403, std::move(message)));
}

// The path and query of the request's target.
void SplitApiTarget(std::string_view target, Request& r) {
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    r.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  r.path = std::string(target);
}

}  // namespace

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  return platform::HeaderValue(http.headers, name);
}

base::Error ApiError(int status, std::string message) {
  for (const StatusKind& s : kStatusKinds) {
    if (s.status == status) return base::Error(std::move(message), &s.kind);
  }
  // A status outside the table keeps its number in a wrapped marker.
  return base::Error::Wrap(std::move(message), base::Error(std::to_string(status), &kOtherStatus));
}

std::optional<int> ApiStatus(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    // The store's refusal of a project whose records share an identifier is the sender's to mend,
    // on every route that stores one.
    if (e->Kind() == &project::kDuplicateId) return 400;
    for (const StatusKind& s : kStatusKinds) {
      if (e->Kind() == &s.kind) return s.status;
    }
    if (e->Kind() == nullptr && e->Cause() != nullptr && e->Cause()->Kind() == &kOtherStatus) {
      return std::stoi(e->Cause()->Message());
    }
  }
  return std::nullopt;
}

platform::HttpServerResponse JsonReply(int status, const base::Json& value) {
  platform::HttpServerResponse resp;
  resp.status = status;
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"}};
  resp.body = base::WriteJson(value);
  resp.body += '\n';
  return resp;
}

platform::HttpServerResponse ErrorReply(const base::Error& err) {
  base::Json j = base::Json::object();
  std::optional<int> status = ApiStatus(err);
  // A route error answers with its own sentence, also when wrapped; any other error with the
  // whole text.
  std::string text = err.Message();
  if (status) {
    for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
      bool isApi = false;
      for (const StatusKind& s : kStatusKinds) isApi = isApi || e->Kind() == &s.kind;
      if (e->Cause() != nullptr && e->Cause()->Kind() == &kOtherStatus) isApi = true;
      if (isApi) {
        text = e->Message();
        break;
      }
    }
  }
  j["error"] = text;
  return JsonReply(status.value_or(500), j);
}

base::Error BodyError(const base::Error& cause) {
  return ApiError(400, "request body is not valid JSON: " + cause.Message());
}

base::Result<base::Json> ReadJsonValue(const Request& r) {
  std::string_view body = r.http.body;
  if (body.size() > kMaxJsonBody) body = body.substr(0, kMaxJsonBody);
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(BodyError(parsed.error()));
  return parsed;
}

base::Status ReadJsonBody(const Request& r, const std::function<void(base::ObjectReader&)>& fill) {
  auto parsed = ReadJsonValue(r);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(ApiError(400, fmt::format("request body is not valid JSON: cannot read {} "
                                                "into an object",
                                                base::JsonTypeName(*parsed))));
  }
  base::ObjectReader reader(*parsed, "", base::KeyMatch::kIgnoreCase);
  fill(reader);
  if (auto st = reader.Finish(); !st) return base::Fail(BodyError(st.error()));
  return {};
}

int RoleRank(std::string_view role) {
  if (role == kRoleViewer) return 1;
  if (role == kRoleOperator) return 2;
  if (role == kRoleAdmin) return 3;
  return 0;
}

bool Allowed(std::string_view role, std::string_view needed) {
  return RoleRank(role) >= RoleRank(needed);
}

bool IsRole(std::string_view role) { return RoleRank(role) > 0; }

Identity IdentityOf(const Request& r) {
  if (r.identity) return *r.identity;
  return {std::string(kLocalUser), std::string(kRoleAdmin)};
}

bool IsLoopbackHost(std::string_view host) { return platform::IsLoopbackHost(HostPart(host)); }

bool IsDeviceHost(std::string_view host, std::string_view machineHostName) {
  std::string h = HostPart(host);
  if (IsIpLiteral(h)) return true;
  if (machineHostName.empty()) return false;
  std::string name = base::AsciiLower(h);
  if (name.ends_with('.')) name.pop_back();
  std::string machine = base::AsciiLower(machineHostName);
  return name == machine || name == machine + ".local";
}

std::unique_ptr<Updater> NewIdleUpdater() { return std::make_unique<IdleUpdater>(); }

platform::HttpServerOptions HttpOptionsFor(const Options& options,
                                           platform::HttpServerOptions base) {
  if (options.remote || options.lan) {
    base.bodyTimeout = std::chrono::seconds(60);
    base.writeTimeout = std::chrono::seconds(60);
    base.idleTimeout = std::chrono::seconds(120);
  }
  base.maxConnections = 256;
  base.maxConnectionsPerAddress = 64;
  base.maxStreams = 64;
  base.maxStreamsPerAddress = 16;
  return base;
}

Server::Server(Deps deps, Options options)
    : opt_(std::move(options)),
      store_(deps.store),
      secrets_(deps.secrets),
      engine_(deps.engine),
      services_(deps.services),
      log_(std::move(deps.log)),
      clock_(deps.clock != nullptr ? *deps.clock : base::SystemClock()),
      hostName_(deps.hostName ? deps.hostName() : platform::HostName()),
      installed_(deps.installed),
      sampler_(deps.sampler) {}

Server::~Server() {
  // The inbox's task installs through this server: it ends first, then the updater's tasks. The
  // updater stays in place while they end: a request through the hub's tunnel may still ask it.
  inbox_.reset();
  updater_->Stop();
  updater_.reset();
}

base::Result<std::unique_ptr<Server>> Server::New(Deps deps, Options options) {
  if (options.knownGoodAfter <= base::Duration::zero()) {
    options.knownGoodAfter = std::chrono::seconds(30);
  }
  if (deps.store == nullptr)
    return base::Fail("the management API needs the configuration database");
  auto newUpdater = deps.newUpdater;
  std::unique_ptr<Server> s(new Server(std::move(deps), std::move(options)));
  if (s->installed_ == nullptr) {
    s->ownInstalled_ = std::make_unique<InstalledRecords>(s->opt_.dataDir, s->log_);
    s->installed_ = s->ownInstalled_.get();
  }
  s->screen_ = s->NewScreenRelay();
  s->updater_ = newUpdater ? newUpdater(*s) : NewIdleUpdater();
  if (s->sampler_ == nullptr) s->sampler_ = health::NewSampler(s->opt_.dataDir);
  if (auto st = s->RegisterRoutes(); !st) return base::Fail(st.error());
  return s;
}

std::string Server::Config() const {
  std::lock_guard lock(configMu_);
  return opt_.config;
}

void Server::SetConfig(std::string path) {
  std::lock_guard lock(configMu_);
  opt_.config = std::move(path);
}

base::Status Server::Handle(std::string_view pattern, std::string_view minRole, RouteFn fn) {
  auto st = HandleRaw(pattern, [role = std::string(minRole), fn = std::move(fn)](Request& r) {
    if (!Allowed(IdentityOf(r).role, role)) {
      return ForbiddenReply("your role does not allow this action");
    }
    base::Result<Reply> result = fn(r);
    if (!result) return ErrorReply(result.error());
    if (auto* raw = std::get_if<RawResponse>(&*result)) {
      platform::HttpServerResponse resp;
      resp.headers.emplace_back("Content-Type", raw->contentType);
      if (!raw->filename.empty()) {
        resp.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"" + raw->filename + "\"");
      }
      resp.headers.emplace_back("Cache-Control", "no-store");
      resp.body = std::move(raw->body);
      return resp;
    }
    return JsonReply(200, std::get<base::Json>(*result));
  });
  if (st) routes_.back().role = std::string(minRole);
  return st;
}

base::Status Server::HandleRaw(std::string_view pattern, HandlerFn fn) {
  if (auto st = mux_.Add(pattern, handlers_.size()); !st) return st;
  handlers_.push_back(std::move(fn));
  routes_.push_back({std::string(pattern), {}});
  return {};
}

void Server::Audit(const Request& r, std::string_view action, std::string_view detail) {
  AuditAs(IdentityOf(r).name, action, detail);
}

void Server::AuditAs(std::string_view user, std::string_view action, std::string_view detail) {
  if (store_ == nullptr) return;
  if (auto st = store_->Audit(user, action, detail); !st) {
    diag::Logf(log_, "warning", "audit {}: {}", action, st.error().Message());
  }
}

void Server::RemoteClosed(std::string_view name, std::string_view what, base::Instant since) {
  const std::string open =
      base::FormatDuration(std::chrono::round<std::chrono::seconds>(clock_.Steady() - since));
  // Logged before the audit, so whoever sees the audit record finds the log line too.
  diag::Logf(log_, "info", "remote access: the {} {} opened was closed after {}", what, name, open);
  AuditAs(name, fmt::format("remote-{}", what), "closed after " + open);
}

std::shared_ptr<ScreenRelay> Server::NewScreenRelay() {
  return std::make_shared<ScreenRelay>(ScreenRelay::Deps{
      .log = log_,
      .clock = &clock_,
      .audit = [this](std::string_view user, std::string_view action,
                      std::string_view detail) { AuditAs(user, action, detail); },
      .closed = [this](std::string_view name,
                       base::Instant since) { RemoteClosed(name, "screen", since); },
      .closeReason = [this]() -> std::string {
        const InstalledNote note = installed_->Read();
        if (!api::RemoteAllowed(note)) return std::string(kRemoteTurnedOff);
        if (!RemoteScreenAllowed(note)) return std::string(kScreenOff);
        return {};
      }});
}

bool Server::ScreenHelperConnected() const { return screen_->HelperConnected(); }

void Server::SetScreenHelperKey(std::string key) { screen_->SetHelperKey(std::move(key)); }

platform::HttpServerResponse Server::ScreenHelper(Request& r) {
  // Only the helper this program started: on this machine, unsigned, showing the newest key.
  if (r.identity || !platform::IsLoopbackAddress(r.http.peerAddress) ||
      !IsLoopbackHost(r.Header("Host").value_or("")) ||
      !screen_->HelperKeyMatches(r.Header(screen::kHelperKeyHeader).value_or(""))) {
    return ErrorReply(ApiError(403, std::string(kScreenHelperOnly)));
  }
  return screen_->ServeHelper(r.http);
}

platform::HttpServerResponse Server::RemoteScreen(const platform::HttpServerRequest& http,
                                                  const std::string& name,
                                                  const std::string& role) {
  if (role != kRoleAdmin) return ErrorReply(ApiError(403, std::string(kScreenNotAdmin)));
  if (!RemoteScreenAllowed(installed_->Read())) {
    return ErrorReply(ApiError(403, std::string(kScreenOff)));
  }
  return screen_->ServeViewer(http, name);
}

platform::HttpService Server::Handler() {
  return {[this](const platform::HttpServerRequest& http) { return Head(http); },
          [this](const platform::HttpServerRequest& http) { return Serve(http); }};
}

platform::HttpHeadDecision Server::Head(const platform::HttpServerRequest& http) {
  Request r{http, {}, {}, std::nullopt, {}};
  SplitApiTarget(http.target, r);
  platform::HttpHeadDecision decision;
  const bool login = r.path == "/api/login";
  if (login) decision.bodyLimit = kMaxLoginBody;
  // A bundle is judged on one byte more than it may hold.
  if (r.path == "/api/bundle" || r.path == "/api/bundle/inspect") {
    decision.bodyLimit = kMaxBundleBytes + 1;
  }
  platform::HeaderList headers;
  std::optional<platform::HttpServerResponse> refused = Guard(r, headers);
  if (!refused) {
    Router::Match m = mux_.Find(http.method, r.path);
    if (m.route && !routes_[*m.route].role.empty() &&
        !Allowed(IdentityOf(r).role, routes_[*m.route].role)) {
      refused = ForbiddenReply("your role does not allow this action");
    } else if (login) {
      std::uint64_t declared = 0;
      std::string length = r.Header("Content-Length").value_or("0");
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (ec != std::errc() || end != length.data() + length.size() || declared > kMaxLoginBody) {
        refused = ErrorReply(
            ApiError(413, fmt::format("request body too large: at most {} bytes", kMaxLoginBody)));
      }
    }
  }
  if (!refused) return decision;
  headers.insert(headers.end(), std::make_move_iterator(refused->headers.begin()),
                 std::make_move_iterator(refused->headers.end()));
  refused->headers = std::move(headers);
  decision.reply = std::move(refused);
  return decision;
}

std::optional<platform::HttpServerResponse> Server::Guard(Request& r,
                                                          platform::HeaderList& headers) {
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("X-Frame-Options", "DENY");
  headers.emplace_back("Referrer-Policy", "no-referrer");
  if (opt_.remote) headers.emplace_back("Strict-Transport-Security", "max-age=31536000");

  std::string host = r.Header("Host").value_or("");
  bool admitted =
      opt_.remote || IsLoopbackHost(host) || (opt_.lan && IsDeviceHost(host, hostName_));
  if (!admitted) {
    return ForbiddenReply("remote management is disabled; this API only answers local requests");
  }

  std::string origin = r.Header("Origin").value_or("");
  if (!origin.empty()) {
    bool same = origin == "http://" + host || origin == "https://" + host;
    bool dev = !opt_.devOrigin.empty() && origin == opt_.devOrigin;
    if (!same && !dev) return ForbiddenReply("cross-origin requests are not allowed");
    if (dev) {
      headers.emplace_back("Access-Control-Allow-Origin", origin);
      headers.emplace_back("Access-Control-Allow-Credentials", "true");
      headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      headers.emplace_back("Vary", "Origin");
      if (r.http.method == "OPTIONS") {
        platform::HttpServerResponse resp;
        resp.status = 204;
        return resp;
      }
    }
  }

  bool apiPath = r.path.starts_with("/api/");
  if (opt_.remote) {
    if (apiPath && r.path != "/api/login" && r.path != "/api/session") {
      AuthResult a = Authenticate(r);
      if (!a.live) return ErrorReply(ApiError(401, "sign in required"));
      r.identity = Identity{a.user, a.role};
    }
  } else if (opt_.lan) {
    // Without a session only a caller on this machine administers; others may only view.
    std::optional<Identity> who;
    if (apiPath) {
      AuthResult a = Authenticate(r);
      if (a.live) who = Identity{a.user, a.role};
    }
    if (!who && !platform::IsLoopbackAddress(r.http.peerAddress)) {
      who = Identity{std::string(kAnonymousUser), std::string(kRoleViewer)};
    }
    r.identity = std::move(who);
  }
  return std::nullopt;
}

platform::HttpServerResponse Server::Serve(const platform::HttpServerRequest& http) {
  Request r{http, {}, {}, std::nullopt, {}};
  SplitApiTarget(http.target, r);

  platform::HeaderList headers;
  platform::HttpServerResponse resp;
  if (auto refused = Guard(r, headers)) {
    resp = std::move(*refused);
  } else {
    resp = Dispatch(r);
  }
  headers.insert(headers.end(), std::make_move_iterator(resp.headers.begin()),
                 std::make_move_iterator(resp.headers.end()));
  resp.headers = std::move(headers);
  return resp;
}

platform::HttpServerResponse Server::Dispatch(Request& r) {
  Router::Match m = mux_.Find(r.http.method, r.path);
  platform::HttpServerResponse resp;
  if (m.redirect) {
    resp.status = 301;
    std::string location = *m.redirect;
    if (!r.query.empty()) location += "?" + r.query;
    resp.headers.emplace_back("Location", location);
  } else if (m.route) {
    r.params = std::move(m.params);
    resp = handlers_[*m.route](r);
  } else {
    resp = JsonReply(404, base::Json{{"error", "not found"}});
  }
  return resp;
}

platform::HttpServerResponse Server::ServeAs(const platform::HttpServerRequest& http,
                                             Identity who) {
  // Only callers through the tunnel come this way; the routes that check the mark must see it
  // whatever the caller passed.
  who.tunnel = true;
  Request r{http, {}, {}, std::move(who), {}};
  SplitApiTarget(http.target, r);
  return Dispatch(r);
}

}  // namespace tarveloquin::api
