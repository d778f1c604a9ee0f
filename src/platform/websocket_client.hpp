// The client side of WebSocket: DialWebSocket opens a connection to a ws:// or wss:// address
// and hands it over as a platform::WebSocket, the same interface the server's sessions use.
//
// Tasks: each dialled connection runs its socket work on a task of its own; Read, the writes and
// Close hand their operation to it and wait. One Read and one write may run at the same time;
// writes from several tasks take turns. Pings are answered by the connection itself, also while
// a message is being written (the pong goes out between the message's frames or after it).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/resolver.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::platform {

struct WebSocketDialOptions {
  // From the start of the dial until the server's 101 (name lookup, connect, TLS, upgrade).
  base::Duration handshakeTimeout = std::chrono::seconds(15);
  // Added to the opening request; a name given twice is sent with the last value. Names and
  // values with a line break are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // The longest message Read takes; a longer one fails the read and closes the connection.
  std::size_t readLimit = 65536;
  // The size of the buffer messages are written through (frames of at most this many bytes).
  std::size_t writeBufferBytes = 4096;
  // For each write and ping.
  base::Duration writeTimeout = std::chrono::seconds(10);
  // wss: the certificates trusted. Empty: the file SSL_CERT_FILE names, else OpenSSL's default
  // roots. The server's certificate must name the host dialled (a name or an IP address); TLS
  // 1.2 is the oldest version offered.
  std::string caFile;
  // Name lookups; the system's when absent.
  const Resolver* resolver = nullptr;
};

// What the server answered a handshake it refused (any status but 101).
struct WebSocketRefused {
  int status = 0;
  std::string statusLine;  // "404 Not Found": the status and its standard reason phrase
};

// The kind of a dial that the server answered with a status other than 101.
inline constexpr base::ErrorKind kHandshakeRefused{"websocket handshake refused"};

// Dials `url` (ws or wss; no proxy, no compression, no subprotocol). Fails when the address is
// not a WebSocket address, the host cannot be reached, TLS fails, the handshake times out
// (kind base::kTimeout) or ctx stops first, or the server refuses the upgrade: the error then has
// kind kHandshakeRefused and `refused`, when given, receives the answer's status.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketDialOptions& options,
                                                       WebSocketRefused* refused = nullptr);

}  // namespace tarveloquin::platform
