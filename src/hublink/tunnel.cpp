// The tunnel: a second WebSocket to the hub, dialled when the hub asks over the link, carrying a
// stream multiplexer in the server role; every stream the hub opens is one HTTP/1.1 connection
// served by the platform's HTTP server through a socket pair.
//
// Tasks per tunnel: its serving task (accepts streams), a watcher that closes the session when
// the run context stops, the multiplexer's own tasks, and per stream (at most kMaxTunnelStreams)
// two copying tasks plus the HTTP server's connection task.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <list>
#include <utility>

#include "base/text.hpp"
#include "hublink/agent.hpp"
#include "hublink/ws_conn.hpp"
#include "platform/mux.hpp"
#include "platform/url.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::hublink {

namespace {

constexpr std::size_t kLongestTunnelName = 128;
constexpr std::size_t kTunnelBufferBytes = 32768;
// A multiplexer frame may carry a whole stream window (256 KiB) in one message, plus its header.
constexpr std::size_t kTunnelMessageLimit = std::size_t{1} << 20;
// Streams served at once per tunnel, each with its two copying tasks, its HTTP connection's task
// and a socket pair; a stream opened beyond them is reset at once, so that a hub (or whoever holds
// its tunnel) cannot spend the gateway's threads and descriptors by holding streams open.
constexpr std::size_t kMaxTunnelStreams = 256;

// One stream bridged to one end of a socket pair whose other end the HTTP server serves.
class StreamBridge {
 public:
  StreamBridge(std::unique_ptr<platform::MuxStream> stream, int fd, const base::Context& parent,
               const base::Task::ReportFn& report)
      : stream_(std::move(stream)), fd_(fd) {
    down_.emplace(
        "tunnel stream in", [this](const base::Context& ctx) { Down(ctx); }, report, parent);
    up_.emplace(
        "tunnel stream out", [this](const base::Context& ctx) { Up(ctx); }, report, parent);
  }
  ~StreamBridge() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked send or recv
    if (!Finished()) stream_->Reset();
    down_.reset();
    up_.reset();
    stream_->Close();
    ::close(fd_);
  }
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  bool Finished() const { return downDone_.load() && upDone_.load(); }

 private:
  // From the hub to the HTTP server; the hub's end of its side ends the server's input.
  void Down(const base::Context& ctx) {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto n = stream_->Read(ctx, buf, platform::kNoWaitDeadline);
      if (!n) break;
      std::size_t sent = 0;
      while (sent < *n) {
        ssize_t k = ::send(fd_, buf.data() + sent, *n - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          stream_->Reset();
          downDone_.store(true);
          return;
        }
        sent += static_cast<std::size_t>(k);
      }
    }
    ::shutdown(fd_, SHUT_WR);
    downDone_.store(true);
  }

  // From the HTTP server to the hub; the server closing its end finishes the stream.
  void Up(const base::Context& ctx) {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      ssize_t k = ::recv(fd_, buf.data(), buf.size(), 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      auto st = stream_->Write(ctx, std::span<const std::uint8_t>(buf.data(), std::size_t(k)),
                               platform::kNoWaitDeadline);
      if (!st) {
        upDone_.store(true);
        return;
      }
    }
    (void)stream_->CloseWrite();
    upDone_.store(true);
  }

  std::unique_ptr<platform::MuxStream> stream_;
  const int fd_;
  std::atomic<bool> downDone_{false};
  std::atomic<bool> upDone_{false};
  std::optional<base::Task> down_;
  std::optional<base::Task> up_;
};

}  // namespace

base::Result<std::string> TunnelURL(std::string_view hubUrl) {
  if (!platform::ParseUrl(hubUrl)) {
    return base::Failf("the hub's address {} is not a URL",
                       base::Quote(platform::RedactUrl(hubUrl)));
  }
  const auto scheme = hubUrl.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = hubUrl.find_first_of("/?#", from);
  return std::string(hubUrl.substr(0, end)) + "/v1/tunnel";
}

void Agent::OpenTunnel(Link& link, const Frame& frame) {
  auto refuse = [&](std::string text) {
    base::Json info = base::Json::object();
    info["error"] = std::move(text);
    link.Send(Frame{"error", frame.id, std::move(info)});
  };
  if (!cfg_.remote) {
    refuse("this gateway has nothing to open remotely");
    return;
  }
  if (cfg_.remoteAllowed && !cfg_.remoteAllowed()) {
    refuse(
        "remote access from the site is turned off at this gateway (its Settings page turns it "
        "on)");
    return;
  }
  std::string name = DecodeTunnelRequest(frame.d).tunnel;
  if (name.empty() || name.size() > kLongestTunnelName) {
    refuse("the tunnel was not named");
    return;
  }
  const std::string hub(base::TrimSpace(cfg_.url ? cfg_.url() : std::string()));
  auto url = TunnelURL(hub);
  if (url) {
    // Like the hub's own address: wss, or ws to this host only.
    if (auto st = CheckURL(*url); !st) url = std::unexpected(st.error());
  }
  if (!url) {
    refuse(url.error().Message());
    return;
  }
  // The tunnel's place is taken before the answer goes out, and the task started after it: the
  // answer precedes the dial, and no two frames take the last place.
  NudgeTask* raw = nullptr;
  {
    std::lock_guard lock(nudgeMu_);
    // Ended tunnels are joined here, so that their threads and stacks go before they are counted.
    std::erase_if(tunnels_, [](const std::unique_ptr<NudgeTask>& t) { return t->finished.load(); });
    if (tunnels_.size() < kMaxOpenTunnels) {
      tunnels_.push_back(std::make_unique<NudgeTask>());
      raw = tunnels_.back().get();
    }
  }
  if (raw == nullptr) {
    refuse(fmt::format("{} remote sessions are open at this gateway already; one must end first",
                       kMaxOpenTunnels));
    return;
  }
  base::Json ok = base::Json::object();
  ok["ok"] = true;
  link.Send(Frame{"tunnel", frame.id, std::move(ok)});

  std::lock_guard lock(nudgeMu_);
  raw->task.emplace(
      "hub tunnel",
      [this, url = *url, name = std::move(name), raw](const base::Context& ctx) {
        if (auto st = ServeTunnel(ctx, url, name); !st) {
          cfg_.log->Logf("warning", "remote access: {}", st.error().Message());
        }
        raw->finished.store(true);
      },
      cfg_.log->Fn(), Ctx());
}

base::Status Agent::ServeTunnel(const base::Context& ctx, const std::string& url,
                                const std::string& name) {
  const auto [version, designVersion, autoAccept] = cfg_.info();
  (void)designVersion;
  (void)autoAccept;
  const std::string token = cfg_.token ? cfg_.token() : std::string();
  platform::WebSocketDialOptions options;
  options.handshakeTimeout = std::chrono::seconds(15);
  options.headers = {{"Authorization", "Bearer " + token},
                     {"User-Agent", "Tarveloquin-Gateway/" + version},
                     {"X-Tunnel", name}};
  options.readLimit = kTunnelMessageLimit;
  options.writeBufferBytes = kTunnelBufferBytes;
  options.writeTimeout = std::chrono::seconds(20);
  platform::WebSocketRefused refused;
  auto ws = cfg_.dial ? cfg_.dial(ctx, url, options, &refused)
                      : platform::DialWebSocket(ctx, url, options, &refused);
  if (!ws) {
    if (refused.status != 0) {
      return base::Failf("the hub answered {} to the tunnel", refused.statusLine);
    }
    return base::Failf("cannot reach the hub for the tunnel: {}", ws.error().Message());
  }
  platform::MuxSettings settings;
  settings.clock = &clock_;
  auto session = platform::MuxSession::Server(std::make_unique<WSConn>(std::move(*ws)), settings);
  if (!session) return std::unexpected(session.error());
  platform::MuxSession& mux = **session;
  cfg_.log->Log("info", "remote access: a session from the site was opened");

  // Closes the session when the run context stops or serving ends, whichever comes first.
  base::CancelSource serving(ctx);
  base::Task watcher(
      "hub tunnel watch",
      [&mux](const base::Context& wctx) {
        mux.Wait(wctx);
        mux.Close();
      },
      cfg_.log->Fn(), serving.Get());

  // The head within 30 s; a body and a reply are timed and connections capped as on the
  // management API's own listener beyond the loopback interface, so that a stream whose client
  // stalls mid-body or stops reading cannot hold its connection and bridge for ever.
  platform::HttpServerOptions http;
  http.headerTimeout = std::chrono::seconds(30);
  http.bodyTimeout = std::chrono::seconds(60);
  http.writeTimeout = std::chrono::seconds(60);
  http.maxConnections = 256;
  http.maxStreams = 64;
  http.log = cfg_.log->Fn();
  platform::HttpServer server(http, cfg_.remote);
  std::list<std::unique_ptr<StreamBridge>> bridges;
  for (;;) {
    auto stream = mux.Accept(serving.Get());
    if (!stream) break;
    std::erase_if(bridges, [](const std::unique_ptr<StreamBridge>& b) { return b->Finished(); });
    if (bridges.size() >= kMaxTunnelStreams) {
      (*stream)->Reset();
      continue;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      (*stream)->Reset();
      continue;
    }
    if (!server.ServeConnection(fds[0], "hub")) {
      ::close(fds[1]);
      (*stream)->Reset();
      continue;
    }
    bridges.push_back(
        std::make_unique<StreamBridge>(std::move(*stream), fds[1], serving.Get(), cfg_.log->Fn()));
  }
  serving.Cancel();
  watcher.Stop();
  mux.Close();
  server.Shutdown(std::chrono::seconds(0));
  bridges.clear();
  cfg_.log->Log("info", "remote access: the session from the site ended");
  auto err = mux.Err();
  if (!err || ctx.Done()) return {};
  const std::string text = err->Message();
  if (text.find("closed") != std::string::npos || text.find("shutdown") != std::string::npos) {
    return {};
  }
  return std::unexpected(*err);
}

}  // namespace tarveloquin::hublink
