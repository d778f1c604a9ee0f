// The HTTP/1.1 server core that every server of the gateway shares (the management API, the local
// API, the WebSocket destination): a listener, one task per connection that reads a request,
// hands it to the handler and writes the reply, optional TLS, time-outs, a body limit, keep-alive,
// streamed replies (server-sent events) and a graceful shutdown. Asio and Beast stay inside the
// .cpp files.
//
// Tasks: the server runs an accept task and one task per connection. A handler runs on its
// connection's task, so requests on different connections run at the same time; a streamed reply
// runs its writer on a task of its own while the connection's task watches the socket, so a
// client that goes away ends the stream at once.
//
// Bounds: the connections open at once and the streams running at once are capped (in total and
// per client address), and so are the body bytes held by all requests together; what is beyond a
// cap is answered 503 rather than served. A head check (HttpService) decides on a request from its
// head alone, before its body is read or "100 Continue" is sent.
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

// What a head check decides on a request whose head has arrived.
struct HttpHeadDecision {
  // Set: the request is answered with this at once; its body is neither read nor handed to the
  // handler, no "100 Continue" is sent, and a request that announced a body closes its
  // connection after the reply. Streams and WebSocket upgrades are not taken from here.
  std::optional<HttpServerResponse> reply;
  // Set: this request's body limit instead of the server's (see HttpServerRequest::bodyTruncated).
  std::optional<std::size_t> bodyLimit;
};

// Called on the connection's task with the request as far as its head goes (the body is empty);
// may run on several tasks at once.
using HttpHeadCheck = std::function<HttpHeadDecision(const HttpServerRequest& head)>;

// A handler with a head check in front of it. Called as a function it is the handler alone.
struct HttpService {
  HttpHeadCheck head;  // empty: every head passes
  HttpHandler handler;

  HttpServerResponse operator()(const HttpServerRequest& request) const { return handler(request); }
};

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
  // Connections open at once: in total, and from one client address (zero: no cap of its own).
  // A connection beyond a cap is answered 503 at once (over TLS only closed) and takes no task.
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = 0;
  // Streamed replies running at once, in total and per client address (zero: no cap of their
  // own). A stream beyond a cap is answered 503 instead; its writer does not run.
  std::size_t maxStreams = 0;
  std::size_t maxStreamsPerAddress = 0;
  // Body bytes all requests together may hold while their bodies are read and handled. A request
  // whose body does not fit is answered 503 before the rest of it is read, and its connection
  // closed.
  std::size_t bodyBudget = std::size_t{256} << 20;
  // Both set: HTTPS with this certificate chain and key (PEM files), TLS 1.2 or later.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Where the server reports what it cannot hand to a handler (a failed accept, a TLS handshake
  // that failed is not reported). Empty: nothing is reported.
  // Refusals beyond the caps and failures to serve a connection are reported at most once a
  // minute each, with the number left unreported.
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
  HttpServer(HttpServerOptions options, HttpService service);
  // Shuts down with no grace when still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving on `listener` (taken over) and returns. Fails when the TLS certificate or key
  // cannot be loaded, or when the server already serves; the listener is then closed.
  base::Status Start(HttpListener listener);
  // Serves one connection that did not come from a listener: `fd`, a connected stream socket (one
  // end of a socketpair, say), is taken over whatever the result. Plain HTTP even when the server
  // has TLS; its requests carry `peer` as the peer address and port 0. Works with or without
  // Start. Fails once the shutdown has begun or when the connection cap is reached.
  base::Status ServeConnection(int fd, std::string peer);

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
