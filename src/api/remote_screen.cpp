#include "api/remote_screen.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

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

ScreenRelay::ScreenRelay(Deps deps) : deps_(std::move(deps)) {}

bool ScreenRelay::HelperConnected() const {
  std::lock_guard lock(mu_);
  return helper_ != nullptr;
}

void ScreenRelay::SetHelperKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

bool ScreenRelay::HelperKeyMatches(std::string_view shown) const {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  return !key.empty() && crypto::ConstantTimeEqual(shown, key);
}

platform::HttpServerResponse ScreenRelay::ServeHelper(const platform::HttpServerRequest& http) {
  platform::WebSocketOptions options;
  options.readLimit = kHelperReadLimit;
  options.writeTimeout = kScreenWriteTimeout;
  return platform::UpgradeWebSocket(
      http, std::move(options),
      [self = shared_from_this()](platform::WebSocket& ws) { self->RunHelper(ws); });
}

platform::HttpServerResponse ScreenRelay::ServeViewer(const platform::HttpServerRequest& http,
                                                      std::string name) {
  platform::WebSocketOptions options;
  options.readLimit = kViewerReadLimit;
  options.writeTimeout = kScreenWriteTimeout;
  return platform::UpgradeWebSocket(http, std::move(options),
                                    [self = shared_from_this(), name = std::move(name)](
                                        platform::WebSocket& ws) { self->RunViewer(ws, name); });
}

void ScreenRelay::RunHelper(platform::WebSocket& ws) {
  ws.SetReadDeadline(std::chrono::steady_clock::now() + kHelloWait);
  auto first = ws.Read();
  if (!first || first->binary) return;
  auto hello = screen::ParseMessage(first->data);
  if (!hello || hello->t != screen::kHello) return;
  ws.SetReadDeadline(std::nullopt);

  auto me = std::make_shared<ScreenPeer>(ws, std::move(*hello));
  std::shared_ptr<ScreenPeer> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(helper_, me);
  }
  if (replaced) replaced->Close();
  const screen::Message& h = me->Hello();
  if (!h.why.empty()) {
    diag::Logf(deps_.log, "info", "screen: the desktop of {} cannot be shown: {}", DesktopUser(h),
               h.why);
  } else {
    diag::Logf(deps_.log, "info", "screen: the desktop of {} can be shown ({}, {}x{})",
               DesktopUser(h), h.os, h.w, h.h);
  }

  while (true) {
    auto m = ws.Read();
    if (!m) break;
    if (!m->binary) continue;
    std::shared_ptr<ScreenPeer> viewer;
    {
      std::lock_guard lock(mu_);
      viewer = viewer_;
    }
    if (viewer) (void)viewer->Send(true, m->data);
  }

  std::shared_ptr<ScreenPeer> viewer;
  {
    std::lock_guard lock(mu_);
    if (helper_ == me) {
      helper_ = nullptr;
      viewer = viewer_;
    }
  }
  if (viewer) {
    viewer->Say({.t = std::string(screen::kNone), .why = std::string(kHelperGone)});
    viewer->Close();
  }
  me->Detach();
}

void ScreenRelay::RunViewer(platform::WebSocket& ws, const std::string& name) {
  auto me = std::make_shared<ScreenPeer>(ws, screen::Message{});
  std::shared_ptr<ScreenPeer> helper;
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (viewer_) {
      why = kSomebodyElse;
    } else if (!helper_) {
      why = kNoHelper;
    } else if (!helper_->Hello().why.empty()) {
      why = helper_->Hello().why;
    } else {
      helper = helper_;
      viewer_ = me;
    }
  }
  if (!helper) {
    me->Say({.t = std::string(screen::kNone), .why = why});
    (void)ws.WriteClose(1000, "");
    me->Detach();
    return;
  }

  base::Clock& clock = *deps_.clock;
  const base::Instant admitted = clock.Steady();
  const std::string desktop = DesktopUser(helper->Hello());
  deps_.audit(name, "remote-screen", "opened (the desktop of " + desktop + ")");
  diag::Logf(deps_.log, "warning",
             "remote access: {} opened this device's screen (the desktop of {})", name, desktop);
  const screen::Message& h = helper->Hello();
  me->Say({.t = std::string(screen::kInfo), .os = h.os, .user = h.user, .w = h.w, .h = h.h});
  helper->Say({.t = std::string(screen::kStart)});

  // Closes the viewer once remote access or the screen goes off, or the switches cannot be read.
  base::Task watcher(
      "screen switch watcher",
      [this, &clock, me](const base::Context& ctx) {
        while (clock.Sleep(ctx, std::chrono::seconds(1)) == base::Wake::kElapsed) {
          std::string reason = deps_.closeReason();
          if (reason.empty()) continue;
          me->Say({.t = std::string(screen::kNone), .why = std::move(reason)});
          me->Close();
          return;
        }
      },
      deps_.log);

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
    std::lock_guard lock(mu_);
    if (viewer_ == me) viewer_ = nullptr;
    stop = helper_ == helper;
  }
  if (stop) helper->Say({.t = std::string(screen::kStop)});
  deps_.closed(name, admitted);
  me->Detach();
}

}  // namespace tarveloquin::api
