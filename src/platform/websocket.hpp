// WebSocket connections taken over from the HTTP server core: a handler that wants the
// connection answers the request with UpgradeWebSocket, the core performs the handshake and runs
// the session on a task of its own, and the session reads and writes through WebSocket.
//
// Tasks: while a session runs, the connection's task does the socket work; Read, the writes and
// Close hand their operation to it and wait. One Read and one write may run at the same time
// (the reader on the session's task, the writer on a task the session starts); writes from
// several tasks take turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::platform {

struct WebSocketMessage {
  bool binary = false;  // a binary message; otherwise text
  std::string data;
};

// One open WebSocket connection, valid while its session runs.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Waits for the next text or binary message. Pings are answered and pongs handed to the pong
  // handler while it waits. Fails when the connection closes (the peer's close, Close, the
  // server's shutdown), a message is longer than the read limit, or the peer breaks the
  // protocol. One Read at a time.
  virtual base::Result<WebSocketMessage> Read() = 0;
  // Sends one message, or a ping with no payload, within the write time-out. A write that fails
  // or takes longer leaves the connection closed (the error has kind base::kTimeout then).
  virtual base::Status WriteText(std::string_view text) = 0;
  virtual base::Status WriteBinary(std::string_view data) = 0;
  virtual base::Status Ping() = 0;
  // Sends a close message with `code` and `reason` (at most 123 bytes) and closes the
  // connection, waiting at most 250 ms for the peer's answering close; a waiting Read then fails.
  // Without a closing handshake of its own, an implementation only closes.
  virtual base::Status WriteClose(int code, std::string_view reason) {
    (void)code;
    (void)reason;
    Close();
    return {};
  }
  // Called on the connection's task for each pong that arrives; set before the first Read. It
  // must not wait for anything.
  virtual void OnPong(std::function<void()> handler) = 0;
  // Called on the connection's task for each ping that arrives, with its payload, before the
  // pong goes out (the connection answers every ping itself, also while a message is being
  // written). Set before the first Read; it must not wait for anything.
  virtual void OnPing(std::function<void(std::string_view payload)> handler) = 0;
  // The time by which the next message or control frame must have arrived; when it passes
  // first, the connection closes and the waiting Read fails with kind base::kTimeout. Nothing
  // clears it. Any task; a later call replaces the deadline.
  virtual void SetReadDeadline(std::optional<base::SteadyTime> deadline) = 0;
  // Closes the connection at once: waiting and later reads and writes fail. Any task; harmless
  // twice, and after the peer has gone.
  virtual void Close() = 0;
  // The peer as "127.0.0.1:50122" ("[::1]:50122").
  virtual const std::string& PeerAddress() const = 0;
};

struct WebSocketOptions {
  // From the end of the request's head until the handshake's answer is written.
  base::Duration handshakeTimeout = std::chrono::seconds(10);
  // The longest message Read takes; a longer one fails the read and closes the connection.
  std::size_t readLimit = 65536;
  // For each write and ping.
  base::Duration writeTimeout = std::chrono::seconds(10);
  // Asked with the Origin header of a request that has one; false refuses the handshake with
  // 403. Empty: any origin.
  std::function<bool(std::string_view origin)> checkOrigin;
};

// Runs on a task of its own once the handshake is done; the connection closes when it returns.
// It must not return while another task still uses the WebSocket (join the writer first).
using WebSocketSession = std::function<void(WebSocket&)>;

// What the core needs to take a connection over (HttpServerResponse::webSocket).
struct WebSocketUpgrade {
  WebSocketOptions options;
  WebSocketSession session;
};

// A refused handshake: the status and the plain-text body it is answered with.
struct WebSocketRefusal {
  int status = 400;
  std::string text;
};

// Checks a handshake request (RFC 6455): a method other than GET gives 405; a missing
// "Upgrade: websocket" or "Connection: upgrade", a version other than 13, a key that is not 16
// bytes in Base64, or a body gives 400; an origin the hook refuses gives 403.
std::optional<WebSocketRefusal> CheckWebSocketHandshake(const HttpServerRequest& request,
                                                        const WebSocketOptions& options);

// The reply that takes the request's connection over: a refused handshake is answered as
// CheckWebSocketHandshake says (nothing else runs); otherwise the core answers 101 within the
// handshake time-out (no subprotocol, no compression) and runs `session`.
HttpServerResponse UpgradeWebSocket(const HttpServerRequest& request, WebSocketOptions options,
                                    WebSocketSession session);

}  // namespace tarveloquin::platform
