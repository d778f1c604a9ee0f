// The screen relay: pairs the screen helper, which connects from this machine, with at most one
// viewer of the fleet hub, whose request arrives through the tunnel. Frames pass from the helper
// to the viewer unchanged; the viewer's input and acknowledgements pass to the helper, filtered by
// type.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "api/installed.hpp"
#include "api/server.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "platform/websocket.hpp"
#include "screen/helper.hpp"
#include "screen/message.hpp"

namespace tarveloquin::api {

namespace {

constexpr std::size_t kHelperReadLimit = std::size_t{8} << 20 | 1024;  // a frame and 1 KiB
constexpr std::size_t kViewerReadLimit = 4096;
constexpr auto kScreenWriteTimeout = std::chrono::seconds(20);
constexpr auto kHelloWait = std::chrono::seconds(15);

constexpr std::string_view kHelperOnly = "the screen's helper connects from this machine only";
constexpr std::string_view kNotAdmin =
    "the device's screen is for the workspace's owner and its admins";
constexpr std::string_view kScreenOff = "the remote screen is switched off at this gateway";
constexpr std::string_view kSomebodyElse =
    "somebody else is looking at this device's screen now; it is one person at a time";
constexpr std::string_view kNoHelper =
    "no desktop is being shared on this device: nobody is logged in to a desktop on it, or the "
    "screen's helper is not running there (it starts when somebody logs in)";
constexpr std::string_view kHelperGone =
    "the desktop session ended: its user logged out, or the screen's helper stopped";

// The types a viewer may send on to the helper.
const std::set<std::string, std::less<>>& ViewerMessageTypes() {
  static const std::set<std::string, std::less<>> kTypes{
      std::string(screen::kAck), std::string(screen::kMove),  std::string(screen::kDown),
      std::string(screen::kUp),  std::string(screen::kWheel), std::string(screen::kKey),
      std::string(screen::kText)};
  return kTypes;
}

std::string DesktopUser(const screen::Message& hello) {
  return base::TrimSpace(hello.user).empty() ? std::string("somebody") : hello.user;
}

}  // namespace

// One connected party. Other tasks write to it and close it while its own session runs; the
// session detaches the connection before it ends, after which writes fail.
class ScreenPeer {
 public:
  ScreenPeer(platform::WebSocket& ws, screen::Message hello) : ws_(&ws), hello_(std::move(hello)) {}

  const screen::Message& Hello() const { return hello_; }

  // One message, within the connection's 20 s write time-out.
  base::Status Send(bool binary, std::string_view data) {
    std::shared_lock life(lifeMu_);
    if (ws_ == nullptr) return base::Fail("the connection has ended");
    std::lock_guard turn(wmu_);
    return binary ? ws_->WriteBinary(data) : ws_->WriteText(data);
  }
  // The message as JSON in one text message; a failed write is left to the peer's own reader.
  void Say(const screen::Message& m) { (void)Send(false, screen::EncodeMessage(m)); }
  void Close() {
    std::shared_lock life(lifeMu_);
    if (ws_ != nullptr) ws_->Close();
  }
  // Called by the peer's own session as it ends: closes the connection (which ends waiting
  // writes) and waits until no other task uses it.
  void Detach() {
    Close();
    std::unique_lock life(lifeMu_);
    ws_ = nullptr;
  }

 private:
  std::shared_mutex lifeMu_;
  platform::WebSocket* ws_;  // guarded by lifeMu_: null once detached
  std::mutex wmu_;
  const screen::Message hello_;
};

struct ScreenState {
  mutable std::mutex mu;
  std::shared_ptr<ScreenPeer> helper;  // guarded by mu
  std::shared_ptr<ScreenPeer> viewer;  // guarded by mu
  std::string key;                     // guarded by mu: the newest helper's key
};

std::shared_ptr<ScreenState> NewScreenState() { return std::make_shared<ScreenState>(); }

bool Server::ScreenHelperConnected() const {
  std::lock_guard lock(screen_->mu);
  return screen_->helper != nullptr;
}

void Server::SetScreenHelperKey(std::string key) {
  std::lock_guard lock(screen_->mu);
  screen_->key = std::move(key);
}

platform::HttpServerResponse Server::ScreenHelper(Request& r) {
  std::string key;
  {
    std::lock_guard lock(screen_->mu);
    key = screen_->key;
  }
  const std::string shown = r.Header(screen::kHelperKeyHeader).value_or("");
  if (r.identity || !IsLoopbackAddress(r.http.peerAddress) ||
      !IsLoopbackHost(r.Header("Host").value_or("")) || key.empty() ||
      !crypto::ConstantTimeEqual(shown, key)) {
    return ErrorReply(ApiError(403, std::string(kHelperOnly)));
  }
  platform::WebSocketOptions options;
  options.readLimit = kHelperReadLimit;
  options.writeTimeout = kScreenWriteTimeout;
  return platform::UpgradeWebSocket(
      r.http, std::move(options), [this, state = screen_](platform::WebSocket& ws) {
        ws.SetReadDeadline(std::chrono::steady_clock::now() + kHelloWait);
        auto first = ws.Read();
        if (!first || first->binary) return;
        auto hello = screen::ParseMessage(first->data);
        if (!hello || hello->t != screen::kHello) return;
        ws.SetReadDeadline(std::nullopt);

        auto me = std::make_shared<ScreenPeer>(ws, std::move(*hello));
        std::shared_ptr<ScreenPeer> replaced;
        {
          std::lock_guard lock(state->mu);
          replaced = std::exchange(state->helper, me);
        }
        if (replaced) replaced->Close();
        const screen::Message& h = me->Hello();
        if (!h.why.empty()) {
          diag::Logf(log_, "info", "screen: the desktop of {} cannot be shown: {}", DesktopUser(h),
                     h.why);
        } else {
          diag::Logf(log_, "info", "screen: the desktop of {} can be shown ({}, {}x{})",
                     DesktopUser(h), h.os, h.w, h.h);
        }

        while (true) {
          auto m = ws.Read();
          if (!m) break;
          if (!m->binary) continue;
          std::shared_ptr<ScreenPeer> viewer;
          {
            std::lock_guard lock(state->mu);
            viewer = state->viewer;
          }
          if (viewer) (void)viewer->Send(true, m->data);
        }

        std::shared_ptr<ScreenPeer> viewer;
        {
          std::lock_guard lock(state->mu);
          if (state->helper == me) {
            state->helper = nullptr;
            viewer = state->viewer;
          }
        }
        if (viewer) {
          viewer->Say({.t = std::string(screen::kNone), .why = std::string(kHelperGone)});
          viewer->Close();
        }
        me->Detach();
      });
}

platform::HttpServerResponse Server::RemoteScreen(const platform::HttpServerRequest& http,
                                                  const std::string& name,
                                                  const std::string& role) {
  if (role != kRoleAdmin) return ErrorReply(ApiError(403, std::string(kNotAdmin)));
  if (!RemoteScreenAllowed(installed_->Read()))
    return ErrorReply(ApiError(403, std::string(kScreenOff)));
  platform::WebSocketOptions options;
  options.readLimit = kViewerReadLimit;
  options.writeTimeout = kScreenWriteTimeout;
  return platform::UpgradeWebSocket(
      http, std::move(options), [this, name, state = screen_](platform::WebSocket& ws) {
        auto me = std::make_shared<ScreenPeer>(ws, screen::Message{});
        std::shared_ptr<ScreenPeer> helper;
        std::string why;
        {
          std::lock_guard lock(state->mu);
          if (state->viewer) {
            why = kSomebodyElse;
          } else if (!state->helper) {
            why = kNoHelper;
          } else if (!state->helper->Hello().why.empty()) {
            why = state->helper->Hello().why;
          } else {
            helper = state->helper;
            state->viewer = me;
          }
        }
        if (!helper) {
          me->Say({.t = std::string(screen::kNone), .why = why});
          (void)ws.WriteClose(1000, "");
          me->Detach();
          return;
        }

        const base::Instant admitted = clock_.Steady();
        const std::string desktop = DesktopUser(helper->Hello());
        AuditAs(name, "remote-screen", "opened (the desktop of " + desktop + ")");
        diag::Logf(log_, "warning",
                   "remote access: {} opened this device's screen (the desktop of {})", name,
                   desktop);
        const screen::Message& h = helper->Hello();
        me->Say({.t = std::string(screen::kInfo), .os = h.os, .user = h.user, .w = h.w, .h = h.h});
        helper->Say({.t = std::string(screen::kStart)});

        // Closes the viewer once remote access or the screen goes off, or the record cannot be
        // read.
        base::Task watcher(
            "screen switch watcher",
            [this, me](const base::Context& ctx) {
              while (clock_.Sleep(ctx, std::chrono::seconds(1)) == base::Wake::kElapsed) {
                const InstalledNote note = installed_->Read();
                std::string_view reason;
                if (!api::RemoteAllowed(note)) {
                  reason = kRemoteTurnedOff;
                } else if (!RemoteScreenAllowed(note)) {
                  reason = kScreenOff;
                } else {
                  continue;
                }
                me->Say({.t = std::string(screen::kNone), .why = std::string(reason)});
                me->Close();
                return;
              }
            },
            log_);

        while (true) {
          auto m = ws.Read();
          if (!m) break;
          if (m->binary) continue;
          auto parsed = screen::ParseMessage(m->data);
          if (!parsed || !ViewerMessageTypes().contains(parsed->t)) continue;
          (void)helper->Send(false, m->data);
        }

        watcher.Stop();
        bool stop = false;
        {
          std::lock_guard lock(state->mu);
          if (state->viewer == me) state->viewer = nullptr;
          stop = state->helper == helper;
        }
        if (stop) helper->Say({.t = std::string(screen::kStop)});
        RemoteClosed(name, "screen", admitted);
        me->Detach();
      });
}

}  // namespace tarveloquin::api
