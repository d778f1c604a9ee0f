// Requests that arrive through the fleet hub's tunnel. The gateway dialled the hub itself, over
// TLS with the hub's certificate checked and its own token, so it takes the user and role that
// the hub names in two headers; those headers are read here and nowhere else.
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"

namespace tarveloquin::api {

namespace {

constexpr std::string_view kRemotePrefix = "/__remote/";
constexpr std::string_view kRemoteShellPrefix = "/__remote/shell/";
constexpr std::string_view kRemoteScreenPrefix = "/__remote/screen/";

// The role the hub names, when it is one of the three; else the least one.
std::string RemoteRole(const std::optional<std::string>& header) {
  if (header && (*header == "viewer" || *header == "operator" || *header == "admin")) {
    return *header;
  }
  return "viewer";
}

// The user the hub names, percent-decoded; "somebody on the site" when it is missing, blank or
// does not decode (a "%" not followed by two hexadecimal digits).
std::string RemoteUser(const std::optional<std::string>& header) {
  constexpr std::string_view kSomebody = "somebody on the site";
  if (!header) return std::string(kSomebody);
  const std::string& raw = *header;
  for (std::size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      return std::string(kSomebody);
    }
  }
  std::string user = base::PercentDecodePath(raw);
  if (base::TrimSpace(user).empty()) return std::string(kSomebody);
  return user;
}

platform::HttpServerResponse RemoteError(int status, std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  return JsonReply(status, j);
}

}  // namespace

platform::HttpHandler Server::RemoteHandler() {
  return [this](const platform::HttpServerRequest& http) {
    if (!RemoteAllowed()) {
      return RemoteError(403, kRemoteTurnedOff);
    }
    const std::string role = RemoteRole(platform::HeaderValue(http.headers, "X-Remote-Role"));
    const std::string name =
        "remote: " + RemoteUser(platform::HeaderValue(http.headers, "X-Remote-User"));
    std::string_view path = http.target;
    path = path.substr(0, path.find('?'));

    platform::HttpServerResponse resp;
    if (path.starts_with(kRemoteShellPrefix)) {
      resp = RemoteShell(http, name, role);
    } else if (path.starts_with(kRemoteScreenPrefix)) {
      resp = RemoteScreen(http, name, role);
    } else if (path.starts_with(kRemotePrefix) || path == "/api/screen/helper") {
      // The rest of the prefix never reaches the route table, and the local screen helper's
      // endpoint is local only.
      resp = RemoteError(404, "this gateway does not offer that remotely");
    } else if (path == "/api/session") {
      base::Json j = base::Json::object();
      j["required"] = false;
      j["authenticated"] = true;
      j["user"] = name;
      j["role"] = role;
      j["remote"] = true;
      resp = JsonReply(200, j);
    } else if (path == "/api/login" || path == "/api/logout") {
      resp = RemoteError(404, "a remote session from the site has no sign-in of its own");
    } else {
      resp = ServeAs(http, Identity{name, role, true});
    }
    resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
    resp.headers.emplace_back("Referrer-Policy", "no-referrer");
    return resp;
  };
}

}  // namespace tarveloquin::api
