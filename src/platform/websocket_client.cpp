// The WebSocket client on Beast: one io_context and one task per connection; the callers' tasks
// post each operation there and wait for it, as the server's sessions do.
#include "platform/websocket_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "base/task.hpp"
#include "base/text.hpp"
#include "platform/url.hpp"

namespace tarveloquin::platform {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using base::Fail;

using WsPlainStream = tcp::socket;
using WsTlsStream = ssl::stream<tcp::socket>;

bool WsHeaderHasBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The request target of an absolute URL: its path and query ("/" when it has no path).
std::string WsTargetOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target.front() != '/') return "/" + std::string(target);
  return std::string(target);
}

bool WsIsIpLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string WsStatusLine(unsigned status, std::string_view reason) {
  auto standard = http::obsolete_reason(static_cast<http::status>(status));
  if (standard == "<unknown-status>") {
    return reason.empty() ? std::to_string(status)
                          : fmt::format("{} {}", status, std::string_view(reason));
  }
  return fmt::format("{} {}", status, std::string_view(standard));
}

base::Error WsLostError(const beast::error_code& ec) {
  return base::Error("websocket: " + ec.message(), &base::kLostConnection);
}

// One dialled connection over Stream (a socket, or TLS over one).
template <typename Stream>
class ClientConn final : public WebSocket {
 public:
  ClientConn(std::unique_ptr<ssl::context> tls, const WebSocketDialOptions& options)
      : tls_(std::move(tls)), ws_(MakeStream()), writeTimeout_(options.writeTimeout) {
    ws_.read_message_max(options.readLimit);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(std::max<std::size_t>(options.writeBufferBytes, 8));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      Control(kind, std::string_view(payload.data(), payload.size()));
    });
    task_.emplace("websocket client", [this](const base::Context&) { io_.run(); });
  }

  ~ClientConn() override {
    Close();
    net::post(io_, [this] {
      handshakeTimer_.cancel();
      readTimer_.cancel();
      guard_.reset();
    });
    task_->Stop();
  }

  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Connects, shakes hands (TLS, then the upgrade) within the handshake time-out and ctx.
  base::Status Open(const base::Context& ctx, const std::vector<Endpoint>& endpoints,
                    const UrlParts& parts, const std::string& target,
                    const WebSocketDialOptions& options, WebSocketRefused* refused) {
    std::vector<tcp::endpoint> eps;
    for (const auto& e : endpoints) {
      tcp::endpoint ep;
      if (e.len > ep.capacity()) continue;
      std::memcpy(ep.data(), e.Addr(), e.len);
      ep.resize(e.len);
      eps.push_back(ep);
    }
    auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
    if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();

    net::post(io_, [this, deadline] {
      handshakeTimer_.expires_at(deadline);
      handshakeTimer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        handshakeTimedOut_.store(true);
        CloseSocket();
      });
    });
    std::stop_callback onStop(ctx.Token(), [this] { net::post(io_, [this] { CloseSocket(); }); });

    auto fail = [&](std::string_view step, const beast::error_code& ec) -> base::Status {
      if (ctx.Done()) return Fail(base::Error::Wrap("websocket: dial stopped", *ctx.Err()));
      if (handshakeTimedOut_.load()) {
        return Fail(base::Error(fmt::format("websocket: {} timed out", step), &base::kTimeout));
      }
      return Fail(base::Error(fmt::format("websocket: {}: {}", step, ec.message()),
                              &base::kLostConnection));
    };

    auto ec = Await([this, &eps](auto done) {
      net::async_connect(beast::get_lowest_layer(ws_), eps,
                         [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return fail("connect", ec);

    if constexpr (std::is_same_v<Stream, WsTlsStream>) {
      auto& tls = ws_.next_layer();
      if (!WsIsIpLiteral(parts.host) &&
          SSL_set_tlsext_host_name(tls.native_handle(), parts.host.c_str()) != 1) {
        return Fail(base::Error("websocket: cannot name the TLS server"));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(parts.host));
      ec = Await([&tls](auto done) {
        tls.async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec) return fail("TLS handshake", ec);
    }

    auto headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host =
        parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (!parts.port.empty()) host += ":" + parts.port;
    websocket::response_type res;
    ec = Await([this, &res, &host, &target](auto done) {
      ws_.async_handshake(res, host, target, [done](beast::error_code e) { done(e); });
    });
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      std::string line = WsStatusLine(res.result_int(), res.reason());
      if (refused) *refused = WebSocketRefused{static_cast<int>(res.result_int()), line};
      net::post(io_, [this] { CloseSocket(); });
      return Fail(
          base::Error(fmt::format("websocket: the server answered {}", line), &kHandshakeRefused));
    }
    if (ec) return fail("handshake", ec);
    net::post(io_, [this] { handshakeTimer_.cancel(); });
    return {};
  }

  base::Result<WebSocketMessage> Read() override {
    if (closed_.load()) return Fail(Closed());
    bool binary = false;
    auto ec = Await([this, &binary](auto done) {
      ws_.async_read(buffer_, [this, &binary, done](beast::error_code e, std::size_t) {
        binary = !ws_.got_text();
        done(e);
      });
    });
    if (ec) {
      closed_.store(true);
      net::post(io_, [this] { CloseSocket(); });
      if (readTimedOut_.load()) {
        return Fail(base::Error("websocket: read timed out", &base::kTimeout));
      }
      return Fail(WsLostError(ec));
    }
    WebSocketMessage message{binary, beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  base::Status WriteText(std::string_view text) override { return Send(text, Kind::kText); }
  base::Status WriteBinary(std::string_view data) override { return Send(data, Kind::kBinary); }
  base::Status Ping() override { return Send({}, Kind::kPing); }

  void OnPong(std::function<void()> handler) override {
    std::lock_guard lock(hooksMu_);
    onPong_ = std::move(handler);
  }

  void OnPing(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(hooksMu_);
    onPing_ = std::move(handler);
  }

  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override {
    net::post(io_, [this, deadline] {
      if (!deadline) {
        readTimer_.cancel();
        return;
      }
      readTimer_.expires_at(*deadline);
      readTimer_.async_wait([this](beast::error_code ec) {
        if (ec) return;  // moved or cancelled
        readTimedOut_.store(true);
        CloseSocket();
      });
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(io_, [this] { CloseSocket(); });
  }

  const std::string& PeerAddress() const override { return peer_; }

  void SetPeer(std::string peer) { peer_ = std::move(peer); }

 private:
  enum class Kind { kText, kBinary, kPing };
  struct Op {
    bool done = false;
    beast::error_code ec;
  };

  Stream MakeStream() {
    if constexpr (std::is_same_v<Stream, WsTlsStream>) {
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }

  static base::Error Closed() {
    return base::Error("websocket: the connection is closed", &base::kLostConnection);
  }

  // On the connection's task.
  void CloseSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void Control(websocket::frame_type kind, std::string_view payload) {
    std::function<void(std::string_view)> ping;
    std::function<void()> pong;
    {
      std::lock_guard lock(hooksMu_);
      if (kind == websocket::frame_type::ping) ping = onPing_;
      if (kind == websocket::frame_type::pong) pong = onPong_;
    }
    if (ping) ping(payload);
    if (pong) pong();
  }

  // Posts `start` to the connection's task and waits until it calls the completion it is given.
  template <typename Start>
  beast::error_code Await(Start start) {
    auto op = std::make_shared<Op>();
    net::post(io_, [this, op, start = std::move(start)]() mutable {
      start([this, op](beast::error_code ec) {
        std::lock_guard lock(mu_);
        op->ec = ec;
        op->done = true;
        cv_.notify_all();
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return op->done; });
    return op->ec;
  }

  base::Status Send(std::string_view data, Kind kind) {
    std::lock_guard turn(writeMu_);  // one write at a time, whoever calls
    if (closed_.load()) return Fail(Closed());
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto ec = Await([this, data, kind, timedOut](auto done) {
      auto timer = std::make_shared<net::steady_timer>(io_);
      auto finished = std::make_shared<bool>(false);
      if (writeTimeout_ > base::Duration::zero()) {
        timer->expires_after(writeTimeout_);
        timer->async_wait([this, finished, timedOut](beast::error_code e) {
          if (e || *finished) return;
          timedOut->store(true);
          CloseSocket();
        });
      }
      auto complete = [timer, finished, done](beast::error_code e) {
        *finished = true;
        timer->cancel();
        done(e);
      };
      if (kind == Kind::kPing) {
        ws_.async_ping({}, complete);
      } else {
        ws_.text(kind == Kind::kText);
        ws_.async_write(net::buffer(data.data(), data.size()),
                        [complete](beast::error_code e, std::size_t) { complete(e); });
      }
    });
    if (timedOut->load()) {
      closed_.store(true);
      return Fail(base::Error("websocket: write timed out", &base::kTimeout));
    }
    if (ec) {
      closed_.store(true);
      net::post(io_, [this] { CloseSocket(); });
      return Fail(WsLostError(ec));
    }
    return {};
  }

  // Set at construction; the io_context outlives everything that posts to it.
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  const std::unique_ptr<ssl::context> tls_;  // wss only
  websocket::stream<Stream> ws_;
  const base::Duration writeTimeout_;
  std::string peer_;

  // Touched on the connection's task only.
  net::steady_timer handshakeTimer_{io_};
  net::steady_timer readTimer_{io_};

  beast::flat_buffer buffer_;  // the message being read; touched by the reader between reads
  std::atomic<bool> closed_{false};
  std::atomic<bool> readTimedOut_{false};
  std::atomic<bool> handshakeTimedOut_{false};
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex hooksMu_;
  std::function<void()> onPong_;                  // guarded by hooksMu_
  std::function<void(std::string_view)> onPing_;  // guarded by hooksMu_
  std::optional<base::Task> task_;                // last: stopped before the rest goes
};

base::Result<std::unique_ptr<ssl::context>> WsClientTls(const WebSocketDialOptions& options) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  std::string file = options.caFile;
  if (file.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) file = env;
  }
  if (!file.empty()) {
    tls->load_verify_file(file, ec);
    if (ec) {
      return Fail(base::Error(fmt::format("websocket: cannot read the trusted certificates {}: {}",
                                          base::Quote(file), ec.message())));
    }
  } else {
    tls->set_default_verify_paths(ec);
    if (ec) return Fail(base::Error("websocket: cannot load the system's trusted certificates"));
  }
  return tls;
}

template <typename Stream>
base::Result<std::unique_ptr<WebSocket>> DialOver(const base::Context& ctx,
                                                  std::unique_ptr<ssl::context> tls,
                                                  const UrlParts& parts, const std::string& target,
                                                  const WebSocketDialOptions& options,
                                                  WebSocketRefused* refused) {
  const Resolver& resolver = options.resolver ? *options.resolver : SystemResolver();
  std::string port = parts.port;
  if (port.empty()) port = std::is_same_v<Stream, WsTlsStream> ? "443" : "80";
  auto lookupCtx = ctx.WithTimeout(options.handshakeTimeout);
  auto endpoints = resolver.Resolve(lookupCtx, parts.host, port, LookupHints{});
  if (!endpoints) return Fail(endpoints.error());
  auto conn = std::make_unique<ClientConn<Stream>>(std::move(tls), options);
  conn->SetPeer(endpoints->front().ToString());
  if (auto st = conn->Open(ctx, *endpoints, parts, target, options, refused); !st) {
    return Fail(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketDialOptions& options,
                                                       WebSocketRefused* refused) {
  auto parts = ParseUrl(url);
  if (!parts) return Fail(parts.error());
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || WsHeaderHasBreak(name) || WsHeaderHasBreak(value)) {
      return Fail(base::Error("websocket: a request header holds a line break"));
    }
  }
  std::string target = WsTargetOf(url);
  if (parts->scheme == "ws") {
    return DialOver<WsPlainStream>(ctx, nullptr, *parts, target, options, refused);
  }
  if (parts->scheme == "wss") {
    auto tls = WsClientTls(options);
    if (!tls) return Fail(tls.error());
    return DialOver<WsTlsStream>(ctx, std::move(*tls), *parts, target, options, refused);
  }
  return Fail(base::Error(
      fmt::format("websocket: {} is not a ws or wss address", base::Quote(RedactUrl(url)))));
}

}  // namespace tarveloquin::platform
