#include "cmd/console/app_window.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/console/window.hpp"
#include "platform/process.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kWatchStep = std::chrono::milliseconds(50);
constexpr auto kReleasePause = std::chrono::milliseconds(300);

// A started browser, its watching task and its profile folder.
struct Browser {
  std::mutex mu;
  std::optional<platform::Process> process;  // guarded by mu
  std::atomic<bool> ended{false};
  std::atomic<int> status{0};
  std::atomic<bool> stop{false};
  std::thread watcher;
  std::string profile;
  std::once_flag closed;
};

// Kills the browser when it still runs, waits for the watching task, and removes the profile.
void CloseBrowser(Browser& b, base::Clock& clock) {
  std::call_once(b.closed, [&] {
    b.stop = true;
    {
      std::lock_guard lock(b.mu);
      if (b.process) {
        b.process->Signal(SIGKILL);
        (void)b.process->Wait();
      }
    }
    if (b.watcher.joinable()) b.watcher.join();
    if (!b.profile.empty()) {
      // The browser's last writes into its profile end with it.
      clock.Sleep(base::Context::Background(), kReleasePause);
      std::error_code ec;
      fs::remove_all(b.profile, ec);
    }
  });
}

// Ended within `window` with a failure status. Ending with 0 that soon is no failure: the browser
// handed the page to a copy of itself already running.
bool FailedAtOnce(const Browser& b, std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (!b.ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return b.ended.load() && b.status.load() != 0;
}

}  // namespace

std::vector<std::string> AppBrowsers() {
  std::vector<std::string> out;
  for (std::string_view name : {"microsoft-edge", "google-chrome", "chromium"}) {
    if (std::string file = platform::FindOnPath(name); !file.empty()) out.push_back(file);
  }
  return out;
}

std::unique_ptr<WindowProcess> OpenAppWindow(const std::string& url, const AppWindowEnv& env) {
  std::error_code ec;
  const fs::path temp = env.tempDir.empty() ? fs::temp_directory_path(ec) : env.tempDir;
  base::Clock& clock = *env.clock;
  for (const std::string& candidate : env.candidates) {
    std::string pattern = (temp / "veltrane-console-window-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    auto b = std::make_shared<Browser>();
    b->profile = pattern;
    platform::StartOptions start;
    start.outputFile = "/dev/null";  // the browser's own messages stay out of the terminal
    auto child = platform::StartProcess(
        {candidate, "--app=" + url, "--user-data-dir=" + b->profile, "--window-size=900,820",
         "--no-first-run", "--no-default-browser-check", "--disable-sync", "--disable-extensions"},
        start);
    if (!child) {
      fs::remove_all(b->profile, ec);
      continue;
    }
    b->process.emplace(std::move(*child));
    auto window = std::make_unique<WindowProcess>();
    window->started = clock.Steady();
    window->hasProcess = true;
    // The watching task ends before the window goes: the window's close joins it.
    b->watcher = std::thread([b = b.get(), w = window.get(), ended = env.ended] {
      while (!b->stop.load()) {
        {
          std::lock_guard lock(b->mu);
          if (auto st = b->process->Wait(std::chrono::steady_clock::now())) {
            b->status = *st;
            b->ended = true;
          }
        }
        if (b->ended.load()) {
          w->ended = true;
          if (ended) ended();
          return;
        }
        std::this_thread::sleep_for(kWatchStep);
      }
    });
    window->close = [b, &clock] { CloseBrowser(*b, clock); };
    if (!FailedAtOnce(*b, env.failWindow)) return window;
    window->close();
  }
  if (env.hasDesktop && env.hasDesktop() && env.openBrowser && env.openBrowser(url)) {
    auto window = std::make_unique<WindowProcess>();
    window->started = clock.Steady();
    return window;
  }
  return nullptr;
}

}  // namespace tarveloquin::cmd::console
