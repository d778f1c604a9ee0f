// The HTTP server tests' loopback rig: a plain socket client that shows exactly what the server
// sends and when it closes, and a server on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::platform::testhttp {

// A loopback client socket, from `source` (another 127.x address is another client address).
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // a bound on a broken server, never reached when it works
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return connected_; }
  // Sends what it can; the bytes sent before the connection failed.
  std::size_t Send(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  // Reads until the server closes the connection (or the 10 s bound); `closed` says which.
  std::string ReadToEnd(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `text` has arrived; false when the connection ended first.
  bool ReadUntil(std::string_view text, std::string& out) {
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A server on a free loopback port with the given options and handler (or service).
struct LoopbackServer {
  LoopbackServer(HttpServerOptions options, HttpHandler handler)
      : server(std::move(options), std::move(handler)) {
    Listen();
  }
  LoopbackServer(HttpServerOptions options, HttpService service)
      : server(std::move(options), std::move(service)) {
    Listen();
  }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  HttpServer server;
  std::uint16_t port = 0;

 private:
  void Listen() {
    auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    port = listener->Port();
    auto started = server.Start(std::move(*listener));
    if (!started) throw std::runtime_error(started.error().Message());
  }
};

}  // namespace tarveloquin::platform::testhttp
