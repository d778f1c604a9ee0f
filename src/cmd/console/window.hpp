// The application window: a page and a small JSON API on 127.0.0.1 at a port the system picks,
// under a path token of 32 random hexadecimal digits, shown in a browser. The page installs a
// design bundle (in this process when it runs as root, else through the elevated helper, which
// reports back to this server) and shows what the installed gateway does. The console decides
// that the window was closed from the page's pings, its goodbye, or the end of the browser.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/web_files.hpp"
#include "cmd/console/window_job.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::cmd::console {

struct Payload;
struct Existing;

// Whether the default command runs in the window: no command word was typed (the uninstaller's
// file name counts as one), none of --text, --foreground and --ui-helper, and the command the
// entry chose is "install" or "console".
bool WindowWanted(const std::string& command, bool typed, const Options& o);

// A bundle file as the page shows it: {"path", "name", "design" (left out when empty), "error"
// (left out when empty)}.
struct BundleInfo {
  std::string path;
  std::string name;
  std::string design;
  std::string error;
};
// The file at `path`: its base name, and the design's name or why it cannot be installed (the
// reader's text without the path in front of it).
BundleInfo DescribeBundle(const std::string& path);
std::string BundleInfoJson(const BundleInfo& b);

// What the window takes from around it (replaced in tests).
struct WindowEnv {
  base::Clock* clock = &base::SystemClock();
  // This process may install itself (root).
  std::function<bool()> elevated;
  std::function<base::Result<Payload>()> loadRuntime;
  std::function<base::Result<std::string>(std::string_view)> findBundle;
  std::function<std::optional<Existing>(const Options&)> existing;
  // The install sequence with these options; failures go through Fail.
  std::function<void(const Options&)> install;
  // Starts this program again as root with these arguments, without waiting for it; `ended` is
  // called with the elevation program's exit status when it ends.
  std::function<base::Status(const std::vector<std::string>&, std::function<void(int)> ended)>
      runElevated;
  std::function<base::Status(const std::string&)> openBrowser;
  std::string portal;             // the design portal's address, for the diagnosis
  std::filesystem::path tempDir;  // where uploads are kept
};
WindowEnv DefaultWindowEnv();

// The window's local server with its job.
class WindowServer {
 public:
  WindowServer(Options o, WindowEnv env);
  ~WindowServer();
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  // Listens on 127.0.0.1 at a free port and makes the token; the server does not serve yet.
  base::Status Listen();
  // Serves on the listener in tasks of its own (10 s for a request's head).
  base::Status Serve();
  // Stops the watchdogs, then the server (open connections are dropped).
  void Close();

  std::uint16_t Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // "http://127.0.0.1:PORT/TOKEN/", and the helper's address
  // "http://127.0.0.1:PORT/HTOKEN/helper/": the helper's address stands in its command line, which
  // every local user can read, so its token of its own opens only the routes under helper/.
  std::string PageUrl() const;
  std::string HelperUrl() const;
  const Options& Opts() const { return o_; }
  const WindowEnv& Env() const { return env_; }
  InstallJob& Job() { return *job_; }
  // The job for tasks that may outlive the server.
  std::weak_ptr<InstallJob> WeakJob() const { return job_; }

  // One request, after the head checks (for tests, which call it directly).
  platform::HttpServerResponse Handle(const platform::HttpServerRequest& r);
  // The Host, token and Origin checks: the refusal, or none when the request passes.
  std::optional<platform::HttpServerResponse> Check(const platform::HttpServerRequest& r) const;

  // The page's signs of life: the last one (the start of the wait before any), and whether a page
  // has shown one.
  struct Ping {
    base::Instant at;
    bool seen = false;
  };
  Ping LastPing() const;
  void ResetPing();
  bool SaidBye() const { return bye_.load(); }
  // Notified by the goodbye and by the end of a window process.
  base::Signal& Wake() { return wake_; }

  // Runs `task` in a thread of its own until it returns; its context stops at Close, which waits
  // for it.
  void Spawn(std::function<void(const base::Context&)> task);
  // Runs the install in this process with the bundle at `path` (the job is already running).
  void InstallHere(const std::string& path);

 private:
  void Touch();
  // The route of a request path behind a token it may use: none without one.
  std::optional<std::string_view> RouteOf(std::string_view path) const;
  platform::HttpServerResponse Route(const platform::HttpServerRequest& r, std::string_view rest);
  platform::HttpServerResponse HandleInstall(const platform::HttpServerRequest& r);
  platform::HttpServerResponse Events(const platform::HttpServerRequest& r);
  platform::HttpServerResponse Helper(const platform::HttpServerRequest& r, std::string_view rest);
  std::string InfoJson();
  std::string StatusJson(const base::Context& ctx);

  Options o_;
  WindowEnv env_;
  std::shared_ptr<InstallJob> job_;
  std::string token_;
  std::string helperToken_;
  std::uint16_t port_ = 0;
  std::optional<platform::HttpListener> listener_;
  std::unique_ptr<platform::HttpServer> server_;

  mutable std::mutex pingMu_;
  base::Instant pinged_{};
  bool seen_ = false;
  std::atomic<bool> bye_{false};
  base::Signal wake_;

  std::mutex tasksMu_;
  base::CancelSource tasksStop_;
  std::vector<std::thread> tasks_;  // watchdogs: joined at Close
  std::thread install_;             // the in-process install: joined when the server goes
};

// The browser window showing the page: when it was opened and, when a browser process was started
// for it, whether that has ended.
struct WindowProcess {
  WindowProcess() = default;
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;
  // Closes the browser when that was not done yet.
  ~WindowProcess() {
    if (close) close();
  }
  base::Instant started{};
  bool hasProcess = false;
  std::atomic<bool> ended{false};
  std::function<void()> close;  // closes the browser (again: nothing); may be empty
};

enum class Closed { kBye, kPageGone, kWindowEnded, kNoPage, kInterrupted };

// Waits until the window is closed (see Closed), printing the hints of a page that never came to
// `out`; then, unless interrupted or given up on, while an install runs.
Closed WaitForClose(WindowServer& server, WindowProcess* window, const base::Context& interrupt,
                    std::FILE* out = stdout);

// Runs the window until it is closed: true. False only when no local port could be opened.
bool RunWindow(const Options& o);

}  // namespace tarveloquin::cmd::console
