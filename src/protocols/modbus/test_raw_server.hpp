// For tests: a TCP server whose bytes the test writes by hand, for faults no library server makes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols::modbus::testing {

// A TCP server run by the test: `serve` gets each accepted socket, one connection after the
// other, up to `connections` of them.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve, int connections = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve), connections] {
      for (int i = 0; i < connections; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline Bytes ReadRequest(int fd) {
  Bytes req(12);
  if (::recv(fd, req.data(), req.size(), MSG_WAITALL) != 12) return {};
  return req;
}

inline void Send(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

}  // namespace tarveloquin::protocols::modbus::testing
