#include "platform/websocket.hpp"

#include <utility>

#include "base/text.hpp"

namespace tarveloquin::platform {

namespace {

// Whether a comma-separated header value holds `token` (lower case), ignoring ASCII case.
bool ListsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (base::AsciiLower(base::TrimSpace(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A key is 16 bytes in Base64: 22 characters, the last of which carries only two bits, and "==".
bool IsHandshakeKey(std::string_view key) {
  key = base::TrimSpace(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; i++) {
    if (!IsBase64Char(key[i])) return false;
  }
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

}  // namespace

std::optional<WebSocketRefusal> CheckWebSocketHandshake(const HttpServerRequest& request,
                                                        const WebSocketOptions& options) {
  if (request.method != "GET") return WebSocketRefusal{405, "405 Method Not Allowed"};
  if (!ListsToken(HeaderValue(request.headers, "Upgrade").value_or(""), "websocket") ||
      !ListsToken(HeaderValue(request.headers, "Connection").value_or(""), "upgrade")) {
    return WebSocketRefusal{400, "400 Bad Request: not a WebSocket handshake"};
  }
  if (base::TrimSpace(HeaderValue(request.headers, "Sec-WebSocket-Version").value_or("")) != "13") {
    return WebSocketRefusal{400, "400 Bad Request: unsupported WebSocket version"};
  }
  if (!IsHandshakeKey(HeaderValue(request.headers, "Sec-WebSocket-Key").value_or(""))) {
    return WebSocketRefusal{400, "400 Bad Request: malformed WebSocket key"};
  }
  // The client may send frames only after the server's answer; bytes behind the head would be
  // taken for frames.
  if (!request.body.empty() || request.bodyTruncated) {
    return WebSocketRefusal{400, "400 Bad Request: a handshake has no body"};
  }
  if (options.checkOrigin) {
    auto origin = HeaderValue(request.headers, "Origin");
    if (origin && !options.checkOrigin(*origin)) {
      return WebSocketRefusal{403, "403 Forbidden: origin not allowed"};
    }
  }
  return std::nullopt;
}

HttpServerResponse UpgradeWebSocket(const HttpServerRequest& request, WebSocketOptions options,
                                    WebSocketSession session) {
  if (auto refused = CheckWebSocketHandshake(request, options)) {
    HttpServerResponse res{.status = refused->status,
                           .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                           .body = refused->text + "\n"};
    if (refused->text.find("version") != std::string::npos) {
      res.headers.emplace_back("Sec-WebSocket-Version", "13");
    }
    return res;
  }
  HttpServerResponse res{.status = 101};
  res.webSocket = std::make_shared<const WebSocketUpgrade>(
      WebSocketUpgrade{std::move(options), std::move(session)});
  return res;
}

}  // namespace tarveloquin::platform
