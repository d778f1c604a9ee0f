#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>

#include "platform/resolver.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

std::string SocketAddress::ToString() const {
  return SockaddrString(reinterpret_cast<const sockaddr*>(&addr));
}

Error SocketError(std::string_view what, int errnum) {
  Error cause = base::ErrnoError(what, errnum);
  const base::ErrorKind* kind = nullptr;
  switch (errnum) {
    case ECONNREFUSED:
      kind = &kConnectionRefused;
      break;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      kind = &kHostUnreachable;
      break;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case ECONNABORTED:
    case EBADF:
      kind = &kConnectionClosed;
      break;
    default:
      return cause;
  }
  std::string text = cause.Message();
  return Error::Wrap(std::move(text), std::move(cause), kind);
}

Result<std::vector<SocketAddress>> ResolveTcp(const base::Context& ctx, std::string_view host,
                                              std::uint16_t port) {
  if (auto err = ctx.Err()) return Fail(*err);
  LookupHints hints;
  hints.socktype = SOCK_STREAM;
  hints.protocol = IPPROTO_TCP;
  auto found = SystemResolver().Resolve(ctx, host, std::to_string(port), hints);
  if (!found) {
    // A stopped or expired context keeps its own kind; a failed lookup is "not resolved".
    if (ctx.Err()) return Fail(found.error());
    std::string text = found.error().Message();
    return Fail(Error::Wrap(std::move(text), found.error(), &kNameNotResolved));
  }
  std::vector<SocketAddress> out;
  out.reserve(found->size());
  for (const auto& e : *found) {
    SocketAddress a;
    std::memcpy(&a.addr, &e.addr, sizeof(a.addr));
    a.len = e.len;
    out.push_back(a);
  }
  return out;
}

TcpConn::~TcpConn() { Close(); }

TcpConn::TcpConn(TcpConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wakeFd_(std::exchange(other.wakeFd_, -1)),
      remote_(std::move(other.remote_)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    wakeFd_ = std::exchange(other.wakeFd_, -1);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

void TcpConn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (wakeFd_ >= 0) ::close(std::exchange(wakeFd_, -1));
}

Status TcpConn::Wait(const base::Context& ctx, short events, base::SteadyTime deadline,
                     std::string_view op) {
  if (fd_ < 0) return Fail(Error("use of closed network connection", &kConnectionClosed));
  // A wake-up left over from an earlier, stopped wait must not end this one.
  std::uint64_t drained = 0;
  while (::read(wakeFd_, &drained, sizeof drained) > 0) {
  }
  if (auto err = ctx.Err()) return Fail(*err);
  bool ctxDeadline = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctxDeadline = true;
  }
  int wakeFd = wakeFd_;
  std::stop_callback onStop(ctx.Token(), [wakeFd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      if (ctxDeadline) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      return Fail(Error(fmt::format("{} tcp {}: i/o timeout", op, remote_), &base::kTimeout));
    }
    // Round up so a wait never ends a little before the deadline and spins.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 1'000'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("poll", errno));
    }
    if (fds[1].revents != 0 || ctx.Token().stop_requested()) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    if (fds[0].revents != 0) return {};
  }
}

Result<TcpConn> TcpConn::Dial(const base::Context& ctx, std::string_view host, std::uint16_t port,
                              base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto addrs = ResolveTcp(ctx.WithDeadline(deadline), host, port);
  if (!addrs) return Fail(addrs.error());
  std::string hostport = host.find(':') != std::string_view::npos
                             ? fmt::format("[{}]:{}", host, port)
                             : fmt::format("{}:{}", host, port);
  Error last(fmt::format("dial tcp {}: no address", hostport));
  for (const auto& a : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      last = SocketError(fmt::format("dial tcp {}", a.ToString()), errno);
      continue;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return Fail(base::ErrnoError("eventfd", e));
    }
    TcpConn conn(fd, wake, a.ToString());
    if (::connect(fd, sa, a.len) != 0) {
      if (errno != EINPROGRESS) {
        last = SocketError(fmt::format("dial tcp {}", a.ToString()), errno);
        continue;
      }
      auto st = conn.Wait(ctx, POLLOUT, deadline, "dial");
      if (!st) {
        if (base::Is(st.error(), base::kTimeout)) {
          return Fail(
              Error(fmt::format("dial tcp {}: i/o timeout", a.ToString()), &base::kTimeout));
        }
        return Fail(st.error());
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        last = SocketError(fmt::format("dial tcp {}", a.ToString()), soerr);
        continue;
      }
    }
    return conn;
  }
  return Fail(last);
}

Status TcpConn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return Fail(base::ErrnoError("set TCP_NODELAY", errno));
  }
  return {};
}

Status TcpConn::SetKeepAlive(std::chrono::seconds idle) {
  int on = 1;
  int secs = static_cast<int>(std::max<std::int64_t>(idle.count(), 1));
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(base::ErrnoError("set keep-alive", errno));
  }
  return {};
}

Status TcpConn::Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                      base::SteadyTime deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (fd_ < 0) return Fail(Error("use of closed network connection", &kConnectionClosed));
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SocketError(fmt::format("write tcp {}", remote_), errno));
    }
    if (auto st = Wait(ctx, POLLOUT, deadline, "write"); !st) return st;
  }
  return {};
}

Result<std::size_t> TcpConn::Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                  base::SteadyTime deadline) {
  if (buf.empty()) return 0;
  for (;;) {
    if (fd_ < 0) return Fail(Error("use of closed network connection", &kConnectionClosed));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      return Fail(Error(fmt::format("read tcp {}: EOF", remote_), &kConnectionClosed));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SocketError(fmt::format("read tcp {}", remote_), errno));
    }
    if (auto st = Wait(ctx, POLLIN, deadline, "read"); !st) return Fail(st.error());
  }
}

Status TcpConn::ReadFull(const base::Context& ctx, std::span<std::uint8_t> buf,
                         base::SteadyTime deadline, std::size_t* got) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = Read(ctx, buf.subspan(done), deadline);
    if (!n) {
      if (got != nullptr) *got = done;
      return Fail(n.error());
    }
    done += *n;
  }
  if (got != nullptr) *got = done;
  return {};
}

TcpListener::~TcpListener() { Close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wakeFd_(std::exchange(other.wakeFd_, -1)),
      local_(std::move(other.local_)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    wakeFd_ = std::exchange(other.wakeFd_, -1);
    local_ = std::move(other.local_);
  }
  return *this;
}

void TcpListener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (wakeFd_ >= 0) ::close(std::exchange(wakeFd_, -1));
}

Result<TcpListener> TcpListener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  if (int rc = ::getaddrinfo(host, hp->second.c_str(), &hints, &res); rc != 0) {
    return base::Failf("listen tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(base::ErrnoError("socket", errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(base::ErrnoError(fmt::format("listen tcp {}", address), e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return Fail(base::ErrnoError("eventfd", e));
  }
  SocketAddress local;
  local.len = sizeof local.addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len);
  return TcpListener(fd, wake, local.ToString());
}

Result<TcpConn> TcpListener::Accept(const base::Context& ctx) {
  if (fd_ < 0) return Fail(Error("use of closed network connection", &kConnectionClosed));
  // A wake-up left over from an earlier, stopped wait must not end this one.
  std::uint64_t drained = 0;
  while (::read(wakeFd_, &drained, sizeof drained) > 0) {
  }
  int wakeFd = wakeFd_;
  std::stop_callback onStop(ctx.Token(), [wakeFd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    SocketAddress peer;
    peer.len = sizeof peer.addr;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        const int e = errno;
        ::close(fd);
        return Fail(base::ErrnoError("eventfd", e));
      }
      return TcpConn(fd, wake, peer.ToString());
    }
    // A peer that gave up before it was taken is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SocketError(fmt::format("accept tcp {}", local_), errno));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(base::ErrnoError("poll", errno));
  }
}

}  // namespace tarveloquin::platform
