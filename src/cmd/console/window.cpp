#include "cmd/console/window.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/app_window.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/helper.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/multipart.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::cmd::console {

namespace {

namespace fs = std::filesystem;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

constexpr auto kLongPoll = std::chrono::seconds(20);
constexpr auto kAnswerGrace = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::seconds(2);
constexpr auto kPageSilence = std::chrono::seconds(25);
constexpr auto kNoPageLimit = std::chrono::minutes(10);
constexpr auto kShortLived = std::chrono::seconds(5);
constexpr std::size_t kHelperBodyLimit = std::size_t{1} << 20;
constexpr std::size_t kUploadLimit = std::size_t{64} << 20;

constexpr std::string_view kNotFound = "404 page not found";

HttpServerResponse PlainText(int status, std::string_view text) {
  HttpServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

HttpServerResponse JsonAnswer(const base::Json& j) {
  HttpServerResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = base::WriteJson(j) + "\n";
  return r;
}

HttpServerResponse NoContent() {
  HttpServerResponse r;
  r.status = 204;
  return r;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of `name` in the query of `target`, undecoded; none when it is not there.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// The decimal integer at the start of `text` (a sign allowed); 0 when there is none.
std::int64_t LeadingInteger(std::string_view text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -1 : INT64_MAX;
  return ec == std::errc() ? v : 0;
}

std::string_view ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

HttpServerResponse ServeFile(std::string_view name) {
  const WebFiles* files = ConsoleWebFiles();
  auto it = files == nullptr ? decltype(files->files.end())() : files->files.find(name);
  if (files == nullptr || it == files->files.end()) return PlainText(404, kNotFound);
  HttpServerResponse r;
  // The page loads and sends nothing from elsewhere, and no other page may frame it.
  r.headers = {{"Content-Type", std::string(ContentTypeOf(name))},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy",
                "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}};
  r.body = std::string(it->second);
  return r;
}

// The uploaded file's name reduced to one plain name: its last element; "bundle.zip" when that
// is empty, "." or "..", or no valid file name.
std::string SafeUploadName(std::string_view sent) {
  const std::size_t cut = sent.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  if (!base::SafePathComponent(base)) return "bundle.zip";
  return std::string(base);
}

base::Status WriteNewFile(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("cannot write {}: {}", path.string(), std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return base::Failf("cannot write {}: {}", path.string(), std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    return base::Failf("cannot write {}: {}", path.string(), std::strerror(errno));
  return {};
}

base::Json ViewItem(std::string_view name, std::string_view type, std::string_view state,
                    std::string_view error) {
  base::Json j = base::Json::object();
  j["name"] = name;
  if (!type.empty()) j["type"] = type;
  j["state"] = state;
  if (!error.empty()) j["error"] = error;
  return j;
}

}  // namespace

bool WindowWanted(const std::string& command, bool typed, const Options& o) {
  return !typed && !o.text && !o.foreground && o.uiHelper.empty() &&
         (command == "install" || command == "console");
}

BundleInfo DescribeBundle(const std::string& path) {
  BundleInfo info;
  info.path = path;
  info.name = fs::path(path).filename().string();
  auto read = ReadBundle(path);
  if (read) {
    info.design = read->manifest.designName;
    return info;
  }
  std::string text = read.error().Message();
  const std::string prefix = path + ": ";
  for (std::size_t at; !prefix.empty() && (at = text.find(prefix)) != std::string::npos;) {
    text.erase(at, prefix.size());
  }
  info.error = text;
  return info;
}

std::string BundleInfoJson(const BundleInfo& b) {
  base::Json j = base::Json::object();
  j["path"] = b.path;
  j["name"] = b.name;
  if (!b.design.empty()) j["design"] = b.design;
  if (!b.error.empty()) j["error"] = b.error;
  return base::WriteJson(j);
}

WindowEnv DefaultWindowEnv() {
  WindowEnv env;
  env.elevated = [] { return ::geteuid() == 0; };
  env.loadRuntime = [] { return LoadRuntime(); };
  env.findBundle = [](std::string_view given) { return FindBundle(given); };
  env.existing = [](const Options& o) { return FindExisting(o, DefaultExistingEnv()); };
  env.install = [](const Options& o) { (void)Install(o, DefaultInstallEnv()); };
  env.runElevated = [](const std::vector<std::string>& args, std::function<void(int)> ended) {
    return RunElevated(args, std::move(ended));
  };
  env.openBrowser = [](const std::string& url) { return OpenBrowser(url); };
  env.portal = std::string(base::kDesignPortalUrl);
  std::error_code ec;
  env.tempDir = fs::temp_directory_path(ec);
  if (ec) env.tempDir = "/tmp";
  return env;
}

WindowServer::WindowServer(Options o, WindowEnv env)
    : o_(std::move(o)), env_(std::move(env)), job_(std::make_shared<InstallJob>(*env_.clock)) {
  pinged_ = env_.clock->Steady();
}

WindowServer::~WindowServer() {
  Close();
  if (install_.joinable()) install_.join();
}

base::Status WindowServer::Listen() {
  auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  if (!listener) return base::Fail(listener.error());
  port_ = listener->Port();
  listener_.emplace(std::move(*listener));
  token_ = crypto::HexLower(crypto::RandomBytes(16));
  helperToken_ = crypto::HexLower(crypto::RandomBytes(16));
  return {};
}

base::Status WindowServer::Serve() {
  if (!listener_) return base::Fail("the window's server has no listener");
  platform::HttpServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.bodyLimit = kUploadLimit;
  platform::HttpService service;
  // Refusals and the body limits are decided on the head, before a body is read.
  service.head = [this](const HttpServerRequest& head) {
    platform::HttpHeadDecision d;
    d.reply = Check(head);
    if (RouteOf(PathOf(head.target)).value_or("").starts_with("helper/")) {
      d.bodyLimit = kHelperBodyLimit;
    }
    return d;
  };
  service.handler = [this](const HttpServerRequest& r) { return Handle(r); };
  server_ = std::make_unique<platform::HttpServer>(options, std::move(service));
  auto listener = std::move(*listener_);
  listener_.reset();
  return server_->Start(std::move(listener));
}

void WindowServer::Close() {
  tasksStop_.Cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) {
    if (t.joinable()) t.join();
  }
  // Answers being written get a moment: the page's "bye" wakes the close before its own answer
  // has gone out.
  if (server_) server_->Shutdown(kAnswerGrace);
}

std::string WindowServer::PageUrl() const {
  return fmt::format("http://127.0.0.1:{}/{}/", port_, token_);
}

std::string WindowServer::HelperUrl() const {
  return fmt::format("http://127.0.0.1:{}/{}/helper/", port_, helperToken_);
}

std::optional<std::string_view> WindowServer::RouteOf(std::string_view path) const {
  // The page's token opens every route; the helper's opens only those under helper/.
  if (path.size() > token_.size() + 1 && path[0] == '/' && path[token_.size() + 1] == '/') {
    const std::string_view token = path.substr(1, token_.size());
    const std::string_view rest = path.substr(token_.size() + 2);
    if (token == token_) return rest;
    if (token == helperToken_ && rest.starts_with("helper/")) return rest;
  }
  return std::nullopt;
}

std::optional<HttpServerResponse> WindowServer::Check(const HttpServerRequest& r) const {
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  if (platform::HeaderValue(r.headers, "Host").value_or("") != host) {
    return PlainText(403, "forbidden");
  }
  if (!RouteOf(PathOf(r.target))) return PlainText(404, kNotFound);
  if (auto origin = platform::HeaderValue(r.headers, "Origin");
      origin && *origin != "http://" + host) {
    return PlainText(403, "forbidden");
  }
  return std::nullopt;
}

HttpServerResponse WindowServer::Handle(const HttpServerRequest& r) {
  if (auto refused = Check(r)) return *refused;
  HttpServerResponse out = Route(r, *RouteOf(PathOf(r.target)));
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

HttpServerResponse WindowServer::Route(const HttpServerRequest& r, std::string_view rest) {
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  if (rest.empty() || rest == "index.html") return ServeFile("index.html");
  if (rest == "app.css" || rest == "app.js" || rest == "icon.svg") return ServeFile(rest);
  if (rest.starts_with("helper/")) return Helper(r, rest.substr(7));
  if (rest == "api/info" && get) {
    Touch();
    HttpServerResponse a = JsonAnswer(base::Json());
    a.body = InfoJson() + "\n";
    return a;
  }
  if (rest == "api/ping" && post) {
    Touch();
    return NoContent();
  }
  if (rest == "api/install" && post) return HandleInstall(r);
  if (rest == "api/events" && get) {
    Touch();
    return Events(r);
  }
  if (rest == "api/status" && get) {
    Touch();
    HttpServerResponse a = JsonAnswer(base::Json());
    a.body = StatusJson(r.ctx) + "\n";
    return a;
  }
  if (rest == "api/open-web" && post) {
    const ConsoleState st = LoadState(o_);
    const Client client = ApiClient(o_, st);
    base::Json j = base::Json::object();
    // Whatever else answers on the recorded address is not opened for this installation's page.
    if (!GatewayRunsNow(client)) {
      j["error"] = std::string(kNotRunningNoWebView);
      return JsonAnswer(j);
    }
    j["url"] = client.WebUrl();
    if (auto opened = env_.openBrowser(j["url"].get<std::string>()); !opened) {
      j["error"] = opened.error().Message();
    }
    return JsonAnswer(j);
  }
  if (rest == "api/bye" && post) {
    if (!bye_.exchange(true)) wake_.Notify();
    return NoContent();
  }
  return PlainText(404, kNotFound);
}

void WindowServer::Touch() {
  std::lock_guard lock(pingMu_);
  pinged_ = env_.clock->Steady();
  seen_ = true;
}

WindowServer::Ping WindowServer::LastPing() const {
  std::lock_guard lock(pingMu_);
  return {pinged_, seen_};
}

void WindowServer::ResetPing() {
  std::lock_guard lock(pingMu_);
  pinged_ = env_.clock->Steady();
}

HttpServerResponse WindowServer::Events(const HttpServerRequest& r) {
  const std::int64_t since = LeadingInteger(QueryValue(r.target, "since").value_or(""));
  InstallJob::Events got = job_->Since(r.ctx, since, kLongPoll);
  base::Json j = base::Json::object();
  j["state"] = got.state;
  if (got.events.empty()) {
    j["events"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const UiEvent& e : got.events) {
      auto one = base::ParseJson(EncodeEvent(e));
      list.push_back(one ? *one : base::Json());
    }
    j["events"] = std::move(list);
  }
  return JsonAnswer(j);
}

HttpServerResponse WindowServer::Helper(const HttpServerRequest& r, std::string_view rest) {
  job_->Heard();
  if (rest != "event") return PlainText(404, kNotFound);
  UiEvent e;
  if (r.bodyTruncated || !DecodeEvent(r.body, e)) return PlainText(400, "bad request");
  job_->Add(e.kind, e.text, e.url);
  return NoContent();
}

HttpServerResponse WindowServer::HandleInstall(const HttpServerRequest& r) {
  if (job_->Running()) return PlainText(409, "an install is already running");
  std::string path;
  fs::path upload;  // the upload's folder, removed unless the install takes it
  struct Remove {
    fs::path* dir;
    ~Remove() {
      std::error_code ec;
      if (!dir->empty()) fs::remove_all(*dir, ec);
    }
  } remove{&upload};

  const std::string contentType = platform::HeaderValue(r.headers, "Content-Type").value_or("");
  if (contentType.starts_with("multipart/")) {
    if (r.bodyTruncated) {
      return PlainText(400, "the file could not be read: the upload is larger than 64 MiB");
    }
    auto parts = ReadMultipart(contentType, r.body);
    if (!parts) return PlainText(400, "the file could not be read: " + parts.error().Message());
    const FormPart* bundle = nullptr;
    for (const FormPart& p : *parts) {
      if (p.name == "bundle" && p.isFile) {
        bundle = &p;
        break;
      }
    }
    if (bundle == nullptr) return PlainText(400, "choose the activation bundle (.zip) first");
    std::string folder = (env_.tempDir / "veltrane-bundle-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      return PlainText(
          500, fmt::format("cannot make a folder for the upload: {}", std::strerror(errno)));
    }
    upload = folder;
    const fs::path file = upload / SafeUploadName(bundle->fileName);
    if (auto written = WriteNewFile(file, bundle->body); !written) {
      return PlainText(500, written.error().Message());
    }
    path = file.string();
  } else {
    auto found = env_.findBundle(o_.bundle);
    if (!found || found->empty()) {
      return PlainText(400, "no activation bundle was found beside this program; choose one");
    }
    path = *found;
  }

  const BundleInfo info = DescribeBundle(path);
  if (!info.error.empty()) {
    return PlainText(400, info.error.find("not an activation bundle") != std::string::npos
                              ? info.error
                              : "this is not an activation bundle: " + info.error);
  }
  if (!job_->Start()) return PlainText(409, "an install is already running");
  if (!upload.empty()) job_->SetUpload(std::exchange(upload, {}));
  if (env_.elevated()) {
    std::lock_guard lock(tasksMu_);
    if (install_.joinable()) install_.join();  // the last install, which has ended
    install_ = std::thread([this, path] { InstallHere(path); });
  } else {
    StartHelper(*this, path);
  }
  HttpServerResponse a = JsonAnswer(base::Json());
  a.body = BundleInfoJson(info) + "\n";
  return a;
}

void WindowServer::InstallHere(const std::string& path) {
  Options o = o_;
  o.bundle = path;
  try {
    env_.install(o);
  } catch (const Failed&) {
    // Reported by the window's Fail already.
  } catch (const std::exception& e) {
    job_->Add("fail", e.what());
  }
  job_->DropUpload();
}

void WindowServer::Spawn(std::function<void(const base::Context&)> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([task = std::move(task), ctx = tasksStop_.Get()] { task(ctx); });
}

std::string WindowServer::InfoJson() {
  base::Json j = base::Json::object();
  j["program"] = kTitle;
  j["version"] = base::kReleaseVersion;
  j["os"] = "linux";
  const bool elevated = env_.elevated();
  j["elevated"] = elevated;
  j["helper"] = !elevated;
  if (auto payload = env_.loadRuntime()) {
    j["runtime"] = {{"version", payload->runtime.version}, {"target", payload->runtime.target}};
  } else {
    j["runtimeError"] = payload.error().Message();
  }
  if (auto found = env_.findBundle(o_.bundle); !found) {
    j["foundError"] = found.error().Message();
  } else if (!found->empty()) {
    auto info = base::ParseJson(BundleInfoJson(DescribeBundle(*found)));
    if (info) j["found"] = *info;
  }
  if (Installed(o_)) {
    const ConsoleState st = LoadState(o_);
    j["installed"] = {{"config", st.config}, {"design", InstalledDesign(st).name}};
  }
  if (auto existing = env_.existing(o_)) j["existing"] = ToJson(*existing);
  j["job"] = job_->State();
  return base::WriteJson(j);
}

std::string WindowServer::StatusJson(const base::Context& ctx) {
  base::Json j = base::Json::object();
  j["installed"] = Installed(o_);
  const std::string runtime = RuntimeProgram(o_);
  std::error_code ec;
  if (!fs::exists(runtime, ec)) return base::WriteJson(j);
  const ConsoleState st = LoadState(o_);
  const Client client = ApiClient(o_, st);
  const InstalledDesignInfo design = InstalledDesign(st);
  const bool serviceRuns = ServiceRunning(Edge(runtime, o_.dataDir, {"service", "status"}));
  const bool runs = GatewayRuns(client, serviceRuns);
  // The web view's address only while this installation's runtime serves there: whatever else
  // answers on the recorded address is not its web view.
  j["webUrl"] = runs ? base::Json(client.WebUrl()) : base::Json(nullptr);
  j["remote"] = st.remote;
  j["design"] = design.name;
  j["running"] = runs;
  if (st.remote) return base::WriteJson(j);
  // Only this installation's runtime is shown: another program on the address is not it.
  base::Result<StatusFrame> frame = base::Fail("the gateway is not running");
  if (runs) frame = StatusOnce(client, ctx);
  j["devices"] = nullptr;
  j["destinations"] = nullptr;
  if (frame) {
    j["summary"] = StatusLine(*frame, env_.clock->Now());
    if (!frame->devices.empty()) {
      base::Json list = base::Json::array();
      for (const DeviceFrame& d : frame->devices) {
        auto named = design.devices.find(d.deviceId);
        list.push_back(ViewItem(named == design.devices.end() ? d.deviceId : named->second, {},
                                d.state, d.lastError));
      }
      j["devices"] = std::move(list);
    }
    if (!frame->destinations.empty()) {
      base::Json list = base::Json::array();
      for (const DestinationFrame& d : frame->destinations) {
        const DestinationStatus s = d.Decoded();
        list.push_back(ViewItem(d.name, d.type, s.state, s.lastError));
      }
      j["destinations"] = std::move(list);
    }
  }
  base::Json problems = base::Json::array();
  for (const Problem& p : Problems(serviceRuns, frame ? std::string() : frame.error().Message(),
                                   frame ? *frame : StatusFrame(), env_.portal)) {
    problems.push_back({{"what", p.what}, {"check", p.check}});
  }
  j["problems"] = std::move(problems);
  j["log"] = (fs::path(o_.dataDir) / "logs" / "gateway.log").string();
  return base::WriteJson(j);
}

Closed WaitForClose(WindowServer& server, WindowProcess* window, const base::Context& interrupt,
                    std::FILE* out) {
  base::Clock& clock = *server.Env().clock;
  bool watchWindow = window != nullptr && window->hasProcess;
  bool hinted = false;
  base::Instant nextTick = clock.Steady() + kTick;
  Closed reason = Closed::kBye;
  auto print = [out](const std::string& text) {
    std::fputs(text.c_str(), out);
    std::fflush(out);
  };
  while (true) {
    if (interrupt.Done()) return Closed::kInterrupted;
    if (server.SaidBye()) {
      reason = Closed::kBye;
      break;
    }
    if (watchWindow && window->ended.load()) {
      // A browser that handed the page to a copy already running ends at once: not a close.
      if (clock.Steady() - window->started >= kShortLived) {
        reason = Closed::kWindowEnded;
        break;
      }
      watchWindow = false;
    }
    const base::Instant now = clock.Steady();
    if (now < nextTick) {
      (void)clock.Sleep(interrupt, nextTick - now, &server.Wake());
      continue;
    }
    nextTick = std::max(nextTick + kTick, now + base::Duration(1));
    const WindowServer::Ping ping = server.LastPing();
    const base::Duration quiet = now - ping.at;
    if (quiet < kPageSilence) continue;
    if (ping.seen) {
      reason = Closed::kPageGone;
      break;
    }
    if (quiet > kNoPageLimit) {
      print(fmt::format(
          "\nNo browser page connected within {}; quitting. Run again with --text to use the "
          "terminal.\n",
          "10m0s"));
      return Closed::kNoPage;
    }
    if (!hinted) {
      hinted = true;
      print(fmt::format(
          "\nNo browser window has appeared. Open this address in a browser on this machine:\n"
          "  {}\n\nOr press Ctrl-C and run again with --text to use the terminal instead.\n",
          server.PageUrl()));
    }
  }
  while (server.Job().Running()) {
    if (clock.Sleep(interrupt, std::chrono::seconds(1)) == base::Wake::kStopped) {
      return Closed::kInterrupted;
    }
  }
  return reason;
}

bool RunWindow(const Options& o) {
  auto server = std::make_unique<WindowServer>(o, DefaultWindowEnv());
  if (!server->Listen()) return false;
  // Ctrl-C is taken before the server starts its tasks.
  auto stop = UntilInterrupt();
  // Every install reports to the job, from the first request on.
  SetUi(std::make_unique<WindowUi>(server->Job()));
  if (!server->Serve()) {
    SetUi(std::make_unique<TextUi>());
    return false;
  }
  const std::string url = server->PageUrl();
  const std::string title = fmt::format("{} {}\n\n", kTitle, base::kReleaseVersion);

  // The browser's application window, else the default browser where a desktop is announced.
  std::unique_ptr<WindowProcess> window;
  if (!o.noBrowser) {
    AppWindowEnv app;
    app.hasDesktop = [] { return HasDesktop(); };
    app.openBrowser = server->Env().openBrowser;
    app.clock = server->Env().clock;
    app.ended = [&server] { server->Wake().Notify(); };
    window = OpenAppWindow(url, app);
    if (window) HideOwnConsole();
  }
  const std::string lead = window ? "The console opens in a browser window. If none appears, "
                                    "open this address yourself:"
                                  : "Open this address in a browser on this machine:";
  std::fputs(
      fmt::format("{}{}\n  {}\n\nClose the page (or press Ctrl-C) to quit.\n", title, lead, url)
          .c_str(),
      stdout);
  std::fflush(stdout);

  server->ResetPing();
  const Closed closed = WaitForClose(*server, window.get(), stop->Stopped());
  if (window && window->close) window->close();
  if (closed == Closed::kInterrupted && server->Job().Running()) {
    // An install still runs. In this process it ends with the process, at once: the program's
    // teardown would pull its Ui and clock from under it. Its upload goes first. A helper goes on
    // alone and may still read its upload, which is left in place.
    if (server->Env().elevated()) server->Job().DropUpload();
    std::fflush(nullptr);
    std::_Exit(kExitOk);
  }
  // The in-process install, if one ran, has ended: the server's end waits for its task, and only
  // then does the terminal's Ui return.
  server.reset();
  SetUi(std::make_unique<TextUi>());
  return true;
}

}  // namespace tarveloquin::cmd::console
