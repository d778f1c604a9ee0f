// WebSocket sessions of the HTTP server core over plain TCP.
#include "platform/http_websocket.hpp"

namespace tarveloquin::platform::httpcore {

void ServeWebSocket(Connection& conn, tcp::socket& stream, RequestMessage& head,
                    const WebSocketUpgrade& upgrade, const HttpServerRequest& request) {
  ServeWebSocketOn(conn, stream, head, upgrade, request);
}

}  // namespace tarveloquin::platform::httpcore
