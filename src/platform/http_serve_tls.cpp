// The request loop of the HTTP server core over TLS.
#include "platform/http_exchange.hpp"

namespace tarveloquin::platform::httpcore {

void ServeTlsRequests(Connection& conn, SteadyTime firstDeadline) {
  TlsStream stream(conn.Socket(), *conn.Server().tls);
  auto ec = conn.Run(firstDeadline, [&](auto done) {
    stream.async_handshake(ssl::stream_base::server, [done](auto e) { done(e, 0); });
  });
  if (!ec) ServeRequestsOn(conn, stream, firstDeadline);
}

}  // namespace tarveloquin::platform::httpcore
