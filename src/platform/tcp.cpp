#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/text.hpp"
#include "platform/host.hpp"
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
                                              std::uint16_t port, const Resolver& resolver) {
  if (auto err = ctx.Err()) return Fail(*err);
  LookupHints hints;
  hints.socktype = SOCK_STREAM;
  hints.protocol = IPPROTO_TCP;
  auto found = resolver.Resolve(ctx, host, std::to_string(port), hints);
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

Status TcpConn::Wait(const base::Context& ctx, short events, base::SteadyTime deadline,
                     std::string_view op) {
  if (!sock_.IsOpen()) return Fail(Error("use of closed network connection", &kConnectionClosed));
  const WaitResult waited = sock_.Wait(ctx, events, deadline);
  switch (waited.end) {
    case WaitEnd::kReady:
      return {};
    case WaitEnd::kStopped:
      return Fail(StoppedError(ctx));
    case WaitEnd::kDeadline:
      return Fail(Error(fmt::format("{} tcp {}: i/o timeout", op, remote_), &base::kTimeout));
    case WaitEnd::kFailed:
      break;
  }
  return Fail(base::ErrnoError("poll", waited.errnum));
}

Result<TcpConn> TcpConn::Dial(const base::Context& ctx, std::string_view host, std::uint16_t port,
                              base::Duration timeout, const Resolver& resolver) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto addrs = ResolveTcp(ctx.WithDeadline(deadline), host, port, resolver);
  if (!addrs) return Fail(addrs.error());
  Error last(fmt::format("dial tcp {}: no address", JoinHostPort(host, port)));
  for (const auto& a : *addrs) {
    bool tryNext = false;
    auto conn = DialOne(ctx, a, deadline, tryNext);
    if (conn || !tryNext) return conn;
    last = std::move(conn.error());
  }
  return Fail(last);
}

Result<TcpConn> TcpConn::DialAddress(const base::Context& ctx, const SocketAddress& address,
                                     base::SteadyTime deadline) {
  bool tryNext = false;
  return DialOne(ctx, address, deadline, tryNext);
}

Result<TcpConn> TcpConn::DialOne(const base::Context& ctx, const SocketAddress& a,
                                 base::SteadyTime deadline, bool& tryNext) {
  // What the address itself refused is worth trying the next one for; a passed deadline, a
  // stop or a failure of this machine is not.
  tryNext = true;
  const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    const int e = errno;
    return Fail(SocketError(fmt::format("dial tcp {}", a.ToString()), e));
  }
  tryNext = false;
  auto waiter = Waiter::Open();
  if (!waiter) {
    ::close(fd);
    return Fail(waiter.error());
  }
  TcpConn conn(fd, std::move(*waiter), a.ToString());
  if (::connect(fd, sa, a.len) != 0) {
    const int e = errno;
    if (e != EINPROGRESS) {
      tryNext = true;
      return Fail(SocketError(fmt::format("dial tcp {}", a.ToString()), e));
    }
    if (auto st = conn.Wait(ctx, POLLOUT, deadline, "dial"); !st) return Fail(st.error());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      tryNext = true;
      return Fail(SocketError(fmt::format("dial tcp {}", a.ToString()), soerr));
    }
  }
  return conn;
}

Status TcpConn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(sock_.Fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return Fail(base::ErrnoError("set TCP_NODELAY", errno));
  }
  return {};
}

PeerEnd TcpConn::PeerEnded() const {
  const int fd = sock_.Fd();
  if (fd < 0) return PeerEnd::kNo;
  // The end shows at once, even behind data not read yet.
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
    return PeerEnd::kNo;
  }
  if ((p.revents & POLLERR) != 0) return PeerEnd::kWithAnswer;  // reset: when is not told
  // Both in milliseconds ago: the peer's last data, and its last segment, which carried its end.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return PeerEnd::kWithAnswer;
  const auto quiet = static_cast<std::int64_t>(info.tcpi_last_data_recv) -
                     static_cast<std::int64_t>(info.tcpi_last_ack_recv);
  return quiet >= kIdleEndAfter.count() ? PeerEnd::kWhileIdle : PeerEnd::kWithAnswer;
}

Status TcpConn::SetKeepAlive(std::chrono::seconds idle) {
  int on = 1;
  int secs = static_cast<int>(std::max<std::int64_t>(idle.count(), 1));
  if (::setsockopt(sock_.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(sock_.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(sock_.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(base::ErrnoError("set keep-alive", errno));
  }
  return {};
}

Status TcpConn::Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                      base::SteadyTime deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!sock_.IsOpen()) return Fail(Error("use of closed network connection", &kConnectionClosed));
    ssize_t n = ::send(sock_.Fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return Fail(SocketError(fmt::format("write tcp {}", remote_), e));
    }
    if (auto st = Wait(ctx, POLLOUT, deadline, "write"); !st) return st;
  }
  return {};
}

Result<std::size_t> TcpConn::Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                  base::SteadyTime deadline) {
  if (buf.empty()) return 0;
  for (;;) {
    auto n = TryRead(buf);
    if (!n || *n > 0) return n;
    if (auto st = Wait(ctx, POLLIN, deadline, "read"); !st) return Fail(st.error());
  }
}

Result<std::size_t> TcpConn::TryRead(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (!sock_.IsOpen()) return Fail(Error("use of closed network connection", &kConnectionClosed));
    ssize_t n = ::recv(sock_.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      return Fail(Error(fmt::format("read tcp {}: EOF", remote_), &kConnectionClosed));
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    return Fail(SocketError(fmt::format("read tcp {}", remote_), e));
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

Result<TcpListener> TcpListener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  if (!ParsePort(hp->second)) {
    return base::Failf("listen tcp {}: the port {} is not a number from 0 to 65535", address,
                       base::Quote(hp->second));
  }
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
  return Bind(res->ai_addr, res->ai_addrlen, kDefaultBacklog, address);
}

Result<TcpListener> TcpListener::ListenOn(const SocketAddress& address, int backlog) {
  return Bind(reinterpret_cast<const sockaddr*>(&address.addr), address.len, backlog,
              address.ToString());
}

Result<TcpListener> TcpListener::Bind(const sockaddr* addr, socklen_t len, int backlog,
                                      std::string_view label) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(base::ErrnoError("socket", errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, backlog) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(base::ErrnoError(fmt::format("listen tcp {}", label), e));
  }
  auto waiter = Waiter::Open();
  if (!waiter) {
    ::close(fd);
    return Fail(waiter.error());
  }
  SocketAddress local;
  local.len = sizeof local.addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len);
  return TcpListener(fd, std::move(*waiter), local.ToString());
}

Result<TcpConn> TcpListener::Accept(const base::Context& ctx) {
  for (;;) {
    if (!sock_.IsOpen()) return Fail(Error("use of closed network connection", &kConnectionClosed));
    if (auto err = ctx.Err()) return Fail(*err);
    SocketAddress peer;
    peer.len = sizeof peer.addr;
    int fd = ::accept4(sock_.Fd(), reinterpret_cast<sockaddr*>(&peer.addr), &peer.len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      auto waiter = Waiter::Open();
      if (!waiter) {
        ::close(fd);
        return Fail(waiter.error());
      }
      return TcpConn(fd, std::move(*waiter), peer.ToString());
    }
    // A peer that gave up before it was taken is no failure of the listener.
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return Fail(SocketError(fmt::format("accept tcp {}", local_), e));
    }
    const WaitResult waited = sock_.Wait(ctx, POLLIN);
    if (waited.end == WaitEnd::kStopped) return Fail(StoppedError(ctx));
    if (waited.end == WaitEnd::kFailed) return Fail(base::ErrnoError("poll", waited.errnum));
  }
}

}  // namespace tarveloquin::platform
