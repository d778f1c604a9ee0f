// The screen relay: pairs the screen helper, which connects from this machine, with at most one
// viewer of the fleet hub, whose request arrives through the tunnel. Frames pass from the helper
// to the viewer unchanged; the viewer's input and acknowledgements pass to the helper, filtered by
// type.
//
// The relay admits nobody itself: the server decides who may connect (the helper from this
// machine with the newest key, a viewer who is an admin while the screen is switched on) and
// hands the relay the admitted request. What the relay needs of the server (the log, the clock,
// the audit, the end of a remote session, whether the switches still allow an open screen) it
// gets once, through ScreenRelay::Deps; it never calls the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diag/log_fn.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::platform {
class WebSocket;
}

namespace tarveloquin::api {

// The refusals of the screen's routes, which the server answers with 403.
inline constexpr std::string_view kScreenHelperOnly =
    "the screen's helper connects from this machine only";
inline constexpr std::string_view kScreenNotAdmin =
    "the device's screen is for the workspace's owner and its admins";
inline constexpr std::string_view kScreenOff = "the remote screen is switched off at this gateway";

class ScreenPeer;

class ScreenRelay : public std::enable_shared_from_this<ScreenRelay> {
 public:
  struct Deps {
    diag::LogFn log;
    base::Clock* clock = nullptr;  // outlives the relay and its sessions
    // Writes one audit record in `user`'s name.
    std::function<void(std::string_view user, std::string_view action, std::string_view detail)>
        audit;
    // The end of the viewer `name` admitted at `since`.
    std::function<void(std::string_view name, base::Instant since)> closed;
    // Why an open screen must close now (remote access or the screen switched off, or the switches
    // cannot be read), or empty while it may stay open. Read once a second by each viewer.
    std::function<std::string()> closeReason;
  };

  explicit ScreenRelay(Deps deps);

  // Whether a screen helper is connected now.
  bool HelperConnected() const;
  // The key the newest started helper was given; only a helper that shows it is admitted.
  void SetHelperKey(std::string key);
  // Whether `shown` is the newest helper's key (never while no key is set).
  bool HelperKeyMatches(std::string_view shown) const;

  // The sessions of an admitted request: the helper's, which replaces any earlier helper, and a
  // viewer's named `name` in the audit. Each upgrades the request to a WebSocket and runs until
  // its connection ends; the relay stays alive while a session runs.
  platform::HttpServerResponse ServeHelper(const platform::HttpServerRequest& http);
  platform::HttpServerResponse ServeViewer(const platform::HttpServerRequest& http,
                                           std::string name);

 private:
  void RunHelper(platform::WebSocket& ws);
  void RunViewer(platform::WebSocket& ws, const std::string& name);

  // Set at construction.
  const Deps deps_;

  mutable std::mutex mu_;
  std::shared_ptr<ScreenPeer> helper_;  // guarded by mu_
  std::shared_ptr<ScreenPeer> viewer_;  // guarded by mu_
  std::string key_;                     // guarded by mu_: the newest helper's key
};

}  // namespace tarveloquin::api
