// The HTTP server core: a WebSocket session on a connection the core hands over, over the
// connection's ByteStream (plain TCP or TLS alike).
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "platform/http_core.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::platform::httpcore {

namespace websocket = beast::websocket;
using base::Fail;

namespace {

// An open WebSocket: the session's tasks hand each operation to the connection's task, which
// runs them on the connection's context, and wait for its end.
class WebSocketConn final : public WebSocket {
 public:
  WebSocketConn(Connection& conn, ByteStream& stream, std::string peer, base::Duration writeTimeout)
      : conn_(conn), ws_(stream), peer_(std::move(peer)), writeTimeout_(writeTimeout) {}

  websocket::stream<ByteStream&, false>& Ws() { return ws_; }

  base::Result<WebSocketMessage> Read() override {
    if (closed_.load()) return Fail(Closed());
    auto op = std::make_shared<Op>();
    net::post(conn_.Io(), [this, op] {
      ws_.async_read(buffer_, [this, op](beast::error_code ec, std::size_t) {
        op->binary = !ws_.got_text();
        Finish(*op, ec);
      });
    });
    Wait(*op);
    if (op->ec) {
      closed_.store(true);
      if (readTimedOut_.load()) {
        return Fail(base::Error("websocket: read timed out", &base::kTimeout));
      }
      return Fail(base::Error("websocket: " + op->ec.message(), &base::kLostConnection));
    }
    WebSocketMessage message{op->binary, beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  base::Status WriteText(std::string_view text) override { return Send(text, Kind::kText); }
  base::Status WriteBinary(std::string_view data) override { return Send(data, Kind::kBinary); }
  base::Status Ping() override { return Send({}, Kind::kPing); }

  void OnPong(std::function<void()> handler) override {
    std::lock_guard lock(pongMu_);
    onPong_ = std::move(handler);
  }

  void OnPing(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(pongMu_);
    onPing_ = std::move(handler);
  }

  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override {
    net::post(conn_.Io(), [this, deadline] {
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
    net::post(conn_.Io(), [this] { CloseSocket(); });
  }

  const std::string& PeerAddress() const override { return peer_; }

  // On the connection's task, for every control frame a read meets.
  void Control(websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::ping) {
      std::function<void(std::string_view)> handler;
      {
        std::lock_guard lock(pongMu_);
        handler = onPing_;
      }
      if (handler) handler(payload);
      return;
    }
    if (kind != websocket::frame_type::pong) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(pongMu_);
      handler = onPong_;
    }
    if (handler) handler();
  }

  // Cancels the read deadline's timer; on the connection's task, before the session's end.
  void StopReadTimer() { readTimer_.cancel(); }

 private:
  enum class Kind { kText, kBinary, kPing };
  struct Op {
    bool done = false;
    bool binary = false;
    bool timedOut = false;
    beast::error_code ec;
  };

  static base::Error Closed() {
    return base::Error("websocket: the connection is closed", &base::kLostConnection);
  }

  void CloseSocket() {
    beast::error_code ignored;
    conn_.Socket().close(ignored);
  }

  void Finish(Op& op, beast::error_code ec) {
    std::lock_guard lock(mu_);
    op.ec = ec;
    op.done = true;
    cv_.notify_all();
  }

  void Wait(Op& op) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return op.done; });
  }

  base::Status Send(std::string_view data, Kind kind) {
    std::lock_guard turn(writeMu_);  // one write at a time, whoever calls
    if (closed_.load()) return Fail(Closed());
    auto op = std::make_shared<Op>();
    net::post(conn_.Io(), [this, op, data, kind] {
      auto timer = std::make_shared<net::steady_timer>(conn_.Io());
      if (writeTimeout_ > base::Duration::zero()) {
        timer->expires_after(writeTimeout_);
        timer->async_wait([this, op](beast::error_code ec) {
          if (ec || op->done) return;
          op->timedOut = true;
          CloseSocket();
        });
      }
      auto done = [this, op, timer](beast::error_code ec) {
        timer->cancel();
        Finish(*op, ec);
      };
      if (kind == Kind::kPing) {
        ws_.async_ping({}, done);
      } else {
        ws_.text(kind == Kind::kText);
        ws_.async_write(net::buffer(data.data(), data.size()),
                        [done](beast::error_code ec, std::size_t) { done(ec); });
      }
    });
    Wait(*op);
    if (op->timedOut) {
      closed_.store(true);
      return Fail(base::Error("websocket: write timed out", &base::kTimeout));
    }
    if (op->ec) {
      closed_.store(true);
      CloseSocketLater();
      return Fail(base::Error("websocket: " + op->ec.message(), &base::kLostConnection));
    }
    return {};
  }

  void CloseSocketLater() {
    net::post(conn_.Io(), [this] { CloseSocket(); });
  }

  Connection& conn_;
  websocket::stream<ByteStream&, false> ws_;
  const std::string peer_;
  const base::Duration writeTimeout_;
  beast::flat_buffer buffer_;  // the message being read; touched by the reader between reads
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex pongMu_;
  std::function<void()> onPong_;                  // guarded by pongMu_
  std::function<void(std::string_view)> onPing_;  // guarded by pongMu_
  net::steady_timer readTimer_{conn_.Io()};       // touched on the connection's task only
  std::atomic<bool> readTimedOut_{false};
};

}  // namespace

void ServeWebSocket(Connection& conn, ByteStream& stream, RequestMessage& head,
                    const WebSocketUpgrade& upgrade, const HttpServerRequest& request) {
  ServerCore& server = conn.Server();
  net::io_context& io = conn.Io();
  const std::string peer = request.peerAddress.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", request.peerAddress, request.peerPort)
                               : fmt::format("{}:{}", request.peerAddress, request.peerPort);
  WebSocketConn ws(conn, stream, peer, upgrade.options.writeTimeout);
  ws.Ws().read_message_max(upgrade.options.readLimit);
  ws.Ws().auto_fragment(false);
  ws.Ws().control_callback([&ws](websocket::frame_type kind, beast::string_view payload) {
    ws.Control(kind, std::string_view(payload.data(), payload.size()));
  });
  auto ec = conn.Run(After(upgrade.options.handshakeTimeout), [&](auto done) {
    ws.Ws().async_accept(head, [done](beast::error_code e) { done(e, 0); });
  });
  if (ec) return;

  auto guard = net::make_work_guard(io);
  // A session never ends by itself: the shutdown ends it at once, as it ends streams.
  std::stop_callback onShutdown(server.streamsStop.Get().Token(), [&ws] { ws.Close(); });
  base::Task task(
      "websocket session",
      [&](const base::Context&) {
        try {
          upgrade.session(ws);
        } catch (const std::exception& e) {
          Report(server.options, "error",
                 fmt::format("http: websocket {}: {}", PathOf(request.target), e.what()));
        } catch (...) {
          Report(
              server.options, "error",
              fmt::format("http: websocket {}: an error of unknown kind", PathOf(request.target)));
        }
        ws.Close();
        net::post(io, [&guard, &ws] {
          ws.StopReadTimer();
          guard.reset();
        });
      },
      server.options.log);
  io.restart();
  io.run();
}

}  // namespace tarveloquin::platform::httpcore
