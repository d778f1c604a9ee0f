#include "protocols/uastack/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/resolver.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

int PollMs(base::SteadyTime deadline) {
  if (deadline == kNoDeadline) return 1000;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

// Waits for `events` on fd, the waker, or the deadline.
base::Status WaitFd(int fd, short events, base::SteadyTime deadline, const Waker* waker,
                    std::string_view what) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {waker ? waker->Fd() : -1, POLLIN, 0}};
    int rc = ::poll(fds, waker ? 2 : 1, PollMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    if (waker && (fds[1].revents & POLLIN)) {
      return base::Fail(base::Error(std::string(what) + ": closed", &base::kCanceled));
    }
    if (fds[0].revents != 0) return {};
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Error(std::string(what) + ": i/o timeout", &base::kTimeout));
    }
  }
}

}  // namespace

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}
void Waker::Fire() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

TcpStream::~TcpStream() { Close(); }
TcpStream::TcpStream(TcpStream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), waker_(o.waker_), peer_(std::move(o.peer_)) {}
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    waker_ = o.waker_;
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void TcpStream::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Status TcpStream::Wait(short events, base::SteadyTime deadline) {
  return WaitFd(fd_, events, deadline, waker_, peer_.empty() ? "connection" : peer_);
}

base::Result<TcpStream> TcpStream::Dial(const std::string& host, std::uint16_t port,
                                        base::SteadyTime deadline, const Waker* waker) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Failf("dial {}:{}: {}", host, port, ::gai_strerror(rc));
  }
  base::Error last("dial: no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    TcpStream s(fd, waker, platform::SockaddrString(ai->ai_addr));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::ErrnoError("dial " + s.peer_, errno);
      continue;
    }
    if (rc != 0) {
      if (auto st = s.Wait(POLLOUT, deadline); !st) {
        last = st.error();
        if (base::Is(last, base::kCanceled)) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = base::ErrnoError("dial " + s.peer_, err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(list);
    return s;
  }
  ::freeaddrinfo(list);
  return base::Fail(last);
}

base::Status TcpStream::ReadFull(char* buf, std::size_t n, base::SteadyTime deadline) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0)
      return base::Fail(base::Error(peer_ + ": connection closed by peer", &base::kLostConnection));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(base::ErrnoError("read " + peer_, errno));
    if (auto st = Wait(POLLIN, deadline); !st) return st;
  }
  return {};
}

base::Status TcpStream::WriteAll(std::string_view data, base::SteadyTime deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError("write " + peer_, errno));
    }
    if (auto st = Wait(POLLOUT, deadline); !st) return st;
  }
  return {};
}

TcpListener::~TcpListener() { Close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), waker_(o.waker_), port_(o.port_) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    waker_ = o.waker_;
    port_ = o.port_;
  }
  return *this;
}
void TcpListener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<TcpListener> TcpListener::Listen(const std::string& host, std::uint16_t port,
                                              const Waker* waker) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
      rc != 0) {
    return base::Failf("listen {}:{}: {}", host, port, ::gai_strerror(rc));
  }
  base::Error last("listen: no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      last = base::ErrnoError(fmt::format("listen {}:{}", host, port), errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    TcpListener l;
    l.fd_ = fd;
    l.waker_ = waker;
    l.port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::freeaddrinfo(list);
    return l;
  }
  ::freeaddrinfo(list);
  return base::Fail(last);
}

base::Result<TcpStream> TcpListener::Accept() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return TcpStream(fd, waker_, platform::SockaddrString(reinterpret_cast<sockaddr*>(&ss)));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::Fail(base::ErrnoError("accept", errno));
    if (auto st = WaitFd(fd_, POLLIN, kNoDeadline, waker_, "listener"); !st)
      return base::Fail(st.error());
  }
}

base::Result<std::pair<std::string, std::uint16_t>> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return base::Failf("endpoint URL {} does not start with opc.tcp://", std::string(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return base::Failf("endpoint URL {}: missing ']'", std::string(url));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() == ':') portText = after.substr(1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (host.empty()) return base::Failf("endpoint URL {}: no host", std::string(url));
  std::uint16_t port = 4840;
  if (!portText.empty()) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size()) {
      return base::Failf("endpoint URL {}: bad port", std::string(url));
    }
  }
  return std::pair<std::string, std::uint16_t>(std::string(host), port);
}

}  // namespace tarveloquin::protocols::uastack
