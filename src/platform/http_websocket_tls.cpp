// WebSocket sessions of the HTTP server core over TLS.
#include "platform/http_websocket.hpp"

namespace tarveloquin::platform::httpcore {

void ServeWebSocket(Connection& conn, TlsStream& stream, RequestMessage& head,
                    const WebSocketUpgrade& upgrade, const HttpServerRequest& request) {
  ServeWebSocketOn(conn, stream, head, upgrade, request);
}

}  // namespace tarveloquin::platform::httpcore
