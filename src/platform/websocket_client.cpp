// The WebSocket client on Beast: one io_context and one task per connection; the callers' tasks
// post each operation there and wait for it, as the server's sessions do. The WebSocket runs over
// the server's type-erased ByteStream (plain or TLS), so Beast's WebSocket code is compiled once
// for both kinds and both sides (this file shares the server's unity batch).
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/task.hpp"
#include "base/text.hpp"
#include "platform/http_core.hpp"
#include "platform/url.hpp"
#include "platform/websocket_beast.hpp"

namespace tarveloquin::platform {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using base::Fail;
using httpcore::ByteStream;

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

// What a client connection owns before its WebSocket stream is built: the io_context the
// stream runs on, the socket, the byte stream over it (plain, or TLS with the TLS settings it
// refers to).
struct WsClientIo {
  explicit WsClientIo(std::unique_ptr<ssl::context> t) : tls(std::move(t)) {
    if (tls) {
      auto over = std::make_unique<httpcore::TlsByteStream>(socket, *tls);
      tlsStream = over.get();
      stream = std::move(over);
    } else {
      stream = std::make_unique<httpcore::PlainByteStream>(socket);
    }
  }
  std::unique_ptr<ssl::context> tls;  // wss only
  net::io_context io;
  tcp::socket socket{io};
  std::unique_ptr<ByteStream> stream;
  httpcore::TlsByteStream* tlsStream = nullptr;  // wss only: stream's TLS
};

// One dialled connection over a socket, or TLS over one, with a task of its own that runs its
// io_context.
class ClientConn final : private WsClientIo, public wsbeast::BeastWebSocket<ByteStream&> {
  using Base = wsbeast::BeastWebSocket<ByteStream&>;

 public:
  // `tls` for wss, null for ws.
  ClientConn(std::unique_ptr<ssl::context> tls, const WebSocketDialOptions& options)
      : WsClientIo(std::move(tls)), Base(io, options.writeTimeout, *stream) {
    Setup(options);
  }

  ~ClientConn() override {
    this->Close();
    net::post(io, [this] {
      handshakeTimer_.cancel();
      this->StopTimers();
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
    auto& ws = this->Ws();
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

    net::post(io, [this, deadline] {
      handshakeTimer_.expires_at(deadline);
      handshakeTimer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        handshakeTimedOut_.store(true);
        CloseSocket();
      });
    });
    std::stop_callback onStop(ctx.Token(), [this] { net::post(io, [this] { CloseSocket(); }); });

    auto fail = [&](std::string_view step, const beast::error_code& ec) -> base::Status {
      if (ctx.Done()) return Fail(base::Error::Wrap("websocket: dial stopped", *ctx.Err()));
      if (handshakeTimedOut_.load()) {
        return Fail(base::Error(fmt::format("websocket: {} timed out", step), &base::kTimeout));
      }
      return Fail(base::Error(fmt::format("websocket: {}: {}", step, ec.message()),
                              &base::kLostConnection));
    };

    auto ec = this->Await([this, &eps](auto done) {
      net::async_connect(socket, eps,
                         [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return fail("connect", ec);
    // Small messages go out at once: a multiplexer over the connection writes a frame's header
    // and its payload as two messages, which Nagle's algorithm would hold for the peer's ACK.
    beast::error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);

    if (tlsStream != nullptr) {
      auto& tls = tlsStream->Tls();
      if (!WsIsIpLiteral(parts.host) &&
          SSL_set_tlsext_host_name(tls.native_handle(), parts.host.c_str()) != 1) {
        return Fail(base::Error("websocket: cannot name the TLS server"));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(parts.host));
      ec = this->Await([this](auto done) {
        tlsStream->Handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec) return fail("TLS handshake", ec);
    }

    auto headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string host =
        parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    if (!parts.port.empty()) host += ":" + parts.port;
    websocket::response_type res;
    ec = this->Await([&ws, &res, &host, &target](auto done) {
      ws.async_handshake(res, host, target, [done](beast::error_code e) { done(e); });
    });
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      std::string line = WsStatusLine(res.result_int(), res.reason());
      if (refused) *refused = WebSocketRefused{static_cast<int>(res.result_int()), line};
      net::post(io, [this] { CloseSocket(); });
      return Fail(
          base::Error(fmt::format("websocket: the server answered {}", line), &kHandshakeRefused));
    }
    if (ec) return fail("handshake", ec);
    net::post(io, [this] { handshakeTimer_.cancel(); });
    return {};
  }

  const std::string& PeerAddress() const override { return peer_; }
  void SetPeer(std::string peer) { peer_ = std::move(peer); }

 private:
  void Setup(const WebSocketDialOptions& options) {
    auto& ws = this->Ws();
    ws.read_message_max(options.readLimit);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(std::max<std::size_t>(options.writeBufferBytes, 8));
    task_.emplace("websocket client", [this](const base::Context&) { io.run(); });
  }

  // On the connection's task.
  void CloseSocket() override {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io);
  net::steady_timer handshakeTimer_{io};  // touched on the connection's task only
  std::atomic<bool> handshakeTimedOut_{false};
  std::string peer_;
  std::optional<base::Task> task_;  // last: stopped before the rest goes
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

// `tls` for wss, null for ws.
base::Result<std::unique_ptr<WebSocket>> DialOver(const base::Context& ctx,
                                                  std::unique_ptr<ssl::context> tls,
                                                  const UrlParts& parts, const std::string& target,
                                                  const WebSocketDialOptions& options,
                                                  WebSocketRefused* refused) {
  const Resolver& resolver = options.resolver ? *options.resolver : SystemResolver();
  std::string port = parts.port;
  if (port.empty()) port = tls ? "443" : "80";
  auto lookupCtx = ctx.WithTimeout(options.handshakeTimeout);
  auto endpoints = resolver.Resolve(lookupCtx, parts.host, port, LookupHints{});
  if (!endpoints) return Fail(endpoints.error());
  auto conn = std::make_unique<ClientConn>(std::move(tls), options);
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
    return DialOver(ctx, nullptr, *parts, target, options, refused);
  }
  if (parts->scheme == "wss") {
    auto tls = WsClientTls(options);
    if (!tls) return Fail(tls.error());
    return DialOver(ctx, std::move(*tls), *parts, target, options, refused);
  }
  return Fail(base::Error(
      fmt::format("websocket: {} is not a ws or wss address", base::Quote(RedactUrl(url)))));
}

}  // namespace tarveloquin::platform
