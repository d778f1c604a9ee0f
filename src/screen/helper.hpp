// The screen helper: a process in the user's desktop session that connects to the gateway's
// service over a WebSocket, announces the desktop, sends frames while a viewer watches (one
// frame per acknowledgement) and applies the viewer's input. Run retries every failed
// connection until its context ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "screen/desktop.hpp"

namespace tarveloquin::screen {

// The environment variable that carries the helper's key from the supervisor to the helper; the
// helper sends it in its WebSocket handshake (kHelperKeyHeader) and removes it from its own
// environment at start-up.
inline constexpr const char* kHelperKeyVariable = "TARVELOQUIN_SCREEN_HELPER_KEY";
inline constexpr std::string_view kHelperKeyHeader = "X-Screen-Helper-Key";
// The largest frame sent; a larger one is skipped.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

struct Helper {
  std::string url;                              // the relay's helper route (ws or wss)
  std::function<base::Result<Desktop>()> open;  // opens the desktop (OpenDesktop)
  std::string os;                               // for the hello
  std::string user;                             // for the hello; empty when unknown
  std::string key;                              // sent in the handshake; none when empty
  std::function<void(std::string_view)> logf;   // the helper's log; nothing when empty
  base::Duration interval{};                    // between frame ticks; 200 ms when 0 or less
  base::Duration retry{};                       // pause after a failed session; 5 s when 0 or less
  base::Clock* clock = nullptr;                 // the system clock when null

  // One session after another until ctx ends.
  void Run(const base::Context& ctx);
  // One connection, from dialling to its end; no error when ctx ended it.
  base::Status Session(const base::Context& ctx);
};

// The relay's address for the --api address of the gateway's service: trailing "/" removed, an
// "http" prefix becomes "ws" (so "https" gives "wss"), "/api/screen/helper" behind.
std::string HelperUrl(std::string_view api);

}  // namespace tarveloquin::screen
