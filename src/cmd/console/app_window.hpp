// The application window: a Chromium-family browser started in application mode on the page's
// address with a throw-away profile, watched so that closing the window ends the console; the
// default browser where no such browser starts but a desktop is announced.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace tarveloquin::cmd::console {

struct WindowProcess;

// "microsoft-edge", "google-chrome" and "chromium" found on PATH, in that order, as full paths.
std::vector<std::string> AppBrowsers();

struct AppWindowEnv {
  std::vector<std::string> candidates = AppBrowsers();
  std::filesystem::path tempDir;  // where profiles are made; empty: the system's temporary folder
  std::function<bool()> hasDesktop;
  std::function<base::Status(const std::string&)> openBrowser;
  base::Clock* clock = &base::SystemClock();
  std::function<void()> ended;  // called from the watching task when the browser has ended
  // A candidate that ends with a failure status within this is passed over.
  std::chrono::milliseconds failWindow{1500};
};

// Opens the page at `url`: the first candidate that starts and does not fail within
// `failWindow`, else the default browser where a desktop is announced, else none.
std::unique_ptr<WindowProcess> OpenAppWindow(const std::string& url, const AppWindowEnv& env);

// The console's own window is not hidden on Linux: a terminal is the user's own.
inline void HideOwnConsole() {}

}  // namespace tarveloquin::cmd::console
