// The HTTP server core: a WebSocket session on a connection the core hands over, over the
// connection's ByteStream (plain TCP or TLS alike).
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "platform/host.hpp"
#include "platform/http_core.hpp"
#include "platform/websocket.hpp"
#include "platform/websocket_beast.hpp"

namespace tarveloquin::platform::httpcore {

namespace websocket = beast::websocket;

namespace {

// An open WebSocket on the connection's task and its context.
class WebSocketConn final : public wsbeast::BeastWebSocket<ByteStream&> {
 public:
  WebSocketConn(Connection& conn, ByteStream& stream, std::string peer, base::Duration writeTimeout)
      : BeastWebSocket(conn.Io(), writeTimeout, stream), conn_(conn), peer_(std::move(peer)) {}

  const std::string& PeerAddress() const override { return peer_; }

 private:
  void CloseSocket() override {
    beast::error_code ignored;
    conn_.Socket().close(ignored);
  }

  Connection& conn_;
  const std::string peer_;
};

}  // namespace

void ServeWebSocket(Connection& conn, ByteStream& stream, RequestMessage& head,
                    const WebSocketUpgrade& upgrade, const HttpServerRequest& request) {
  ServerCore& server = conn.Server();
  net::io_context& io = conn.Io();
  const std::string peer = JoinHostPort(request.peerAddress, request.peerPort);
  WebSocketConn ws(conn, stream, peer, upgrade.options.writeTimeout);
  ws.Ws().read_message_max(upgrade.options.readLimit);
  ws.Ws().auto_fragment(false);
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
          ws.StopTimers();
          guard.reset();
        });
      },
      server.options.log);
  io.restart();
  io.run();
}

}  // namespace tarveloquin::platform::httpcore
