// The HTTP/1.1 server core that every server of the gateway shares (the management API, the local
// API, the WebSocket destination): a listener, one task per connection that reads a request,
// hands it to the handler and writes the reply, optional TLS, time-outs, a body limit, keep-alive,
// streamed replies (server-sent events) and a graceful shutdown. Asio and Beast stay inside the
// .cpp file.
//
// Tasks: the server runs an accept task and one task per connection. A handler runs on its
// connection's task, so requests on different connections run at the same time; a streamed reply
// runs its writer on a task of its own while the connection's task watches the socket, so a
// client that goes away ends the stream at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::platform {

// Header fields as received or to be sent, in order. Names compare without regard to ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name`, or nothing.
std::optional<std::string> HeaderValue(const HeaderList& headers, std::string_view name);

struct HttpServerRequest {
  std::string method;  // as sent: "GET", "POST" …
  std::string target;  // the request target as sent: "/api/live?x=1"
  HeaderList headers;
  std::string body;
  // The body was longer than the server's body limit: `body` holds its first bodyLimit bytes and
  // the rest was not read (the connection is closed after the reply).
  bool bodyTruncated = false;
  std::string peerAddress;  // the client's IP address without brackets: "127.0.0.1", "::1"
  std::uint16_t peerPort = 0;
  bool tls = false;
  // A client asks to switch protocols (Connection: upgrade with an Upgrade header). A WebSocket
  // endpoint answers with UpgradeWebSocket (platform/websocket.hpp) to take the connection over.
  bool upgrade = false;
  // Stops when the server gives up on the request: its shutdown grace has passed.
  base::Context ctx;
};

struct WebSocketUpgrade;  // platform/websocket.hpp

// Writes the body of a streamed reply. Used by the stream's own task only.
class HttpStreamWriter {
 public:
  virtual ~HttpStreamWriter() = default;
  // Sends `data` to the client at once (no buffering). False when the client is gone, a write
  // failed or the server is shutting down; the stream should then return.
  virtual bool Write(std::string_view data) = 0;
  // Stops when the client closes the connection, a write fails or the server shuts down.
  virtual const base::Context& Context() const = 0;
};

struct HttpServerResponse {
  int status = 200;
  // Sent as given, but for Content-Length and Transfer-Encoding, which the server sets itself.
  // A field whose name or value holds a line break or NUL is not sent.
  HeaderList headers;
  std::string body;
  // When set, the reply is a stream: the status and headers are sent at once, then `stream` runs
  // on a task of its own and writes the body piece by piece; the reply ends when it returns.
  // Streams have no write time-out (they idle between events by design) and end when the server
  // starts shutting down.
  std::function<void(HttpStreamWriter&)> stream;
  // Set by UpgradeWebSocket: the connection becomes a WebSocket (status, headers and body are
  // not used). Like streams, sessions are told to end when the server starts shutting down.
  std::shared_ptr<const WebSocketUpgrade> webSocket;
};

// Called on the connection's task for every request; may run on several tasks at once.
using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

struct HttpServerOptions {
  // From the accept (or, between requests, the first byte of the next one) until the request's
  // head is complete. A client that is slower is cut off without a reply.
  base::Duration headerTimeout = std::chrono::seconds(10);
  // Zero: none. From the end of the head until the whole body is read.
  base::Duration bodyTimeout{0};
  // Zero: none. For writing one reply; streamed replies are exempt.
  base::Duration writeTimeout{0};
  // Zero: the header time-out applies. How long a kept-alive connection may wait for its next
  // request before it is closed.
  base::Duration idleTimeout{0};
  // The largest body handed to the handler (see HttpServerRequest::bodyTruncated).
  std::size_t bodyLimit = std::size_t{64} << 20;
  // The largest request head; a longer one is answered 431 and the connection closed.
  std::size_t headerLimit = std::size_t{1} << 20;
  // Both set: HTTPS with this certificate chain and key (PEM files), TLS 1.2 or later.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Where the server reports what it cannot hand to a handler (a failed accept, a TLS handshake
  // that failed is not reported). Empty: nothing is reported.
  std::function<void(std::string_view level, std::string_view message)> log;
};

// A bound and listening TCP socket, handed to a server.
class HttpListener {
 public:
  // Listens on "host:port" ("[v6]:port"; an empty host: every interface; port 0: a free port
  // the system picks). A taken address fails with kind base::kAddressInUse, so a caller can fall
  // back to another port; the error reads "listen tcp ADDRESS: …".
  static base::Result<HttpListener> Listen(const base::Context& ctx, std::string_view address);

  HttpListener(HttpListener&& other) noexcept;
  HttpListener& operator=(HttpListener&& other) noexcept;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  // The address as the system reports it: "127.0.0.1:40001", "[::1]:8787".
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }

 private:
  friend class HttpServer;
  HttpListener(int fd, std::string address, std::uint16_t port)
      : fd_(fd), address_(std::move(address)), port_(port) {}
  int fd_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  // Shuts down with no grace when still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on `listener` (taken over) and returns. Fails when the TLS certificate or key
  // cannot be loaded, or when the server already serves; the listener is then closed.
  base::Status Start(HttpListener listener);

  // Stops accepting at once and closes connections that wait for a request; requests in
  // progress get up to `grace` to finish, streams are told to end at once. After the grace every
  // connection is closed and the handlers still running are told to stop (their request's
  // context); returns when every connection task has ended. May be called twice.
  void Shutdown(base::Duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarveloquin::platform
