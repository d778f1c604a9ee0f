#include "platform/udp.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stop_token>

#include "platform/tcp.hpp"

namespace tarveloquin::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return base::Failf("address {}: missing ']'", address);
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return base::Failf("address {}: missing port", address);
    }
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Failf("address {}: missing port", address);
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Failf("address {}: too many colons", address);
    }
    port = address.substr(colon + 1);
  }
  if (port.empty()) return base::Failf("address {}: missing port", address);
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string UdpPeer::ToString() const {
  return SockaddrString(reinterpret_cast<const sockaddr*>(&addr));
}

namespace {

// Opens a socket on the first usable address: connected to it ("dial") or bound to it
// ("listen").
Result<std::pair<int, Waiter>> OpenOn(const base::Context& ctx, std::string_view address,
                                      bool listen, const Resolver& resolver) {
  const char* verb = listen ? "listen udp" : "dial udp";
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(parts.error());
  auto list = resolver.Resolve(ctx, parts->first, parts->second,
                               LookupHints{SOCK_DGRAM, IPPROTO_UDP, listen});
  if (!list) return Fail(list.error());
  Error last(fmt::format("{} {}: no address", verb, address));
  for (const Endpoint& ep : *list) {
    int fd = ::socket(ep.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      const int e = errno;
      last = base::ErrnoError(fmt::format("{} {}", verb, address), e);
      continue;
    }
    int rc = listen ? ::bind(fd, ep.Addr(), ep.len) : ::connect(fd, ep.Addr(), ep.len);
    if (rc != 0) {
      const int e = errno;
      last = base::ErrnoError(fmt::format("{} {}", verb, address), e);
      ::close(fd);
      continue;
    }
    auto waiter = Waiter::Open();
    if (!waiter) {
      ::close(fd);
      return Fail(waiter.error());
    }
    return std::pair<int, Waiter>(fd, std::move(*waiter));
  }
  return Fail(last);
}

}  // namespace

Result<UdpSocket> UdpSocket::Dial(const base::Context& ctx, std::string_view address,
                                  const Resolver& resolver) {
  auto fds = OpenOn(ctx, address, false, resolver);
  if (!fds) return Fail(fds.error());
  return UdpSocket(fds->first, std::move(fds->second), std::string(address));
}

Result<UdpSocket> UdpSocket::Listen(const base::Context& ctx, std::string_view address,
                                    const Resolver& resolver) {
  auto fds = OpenOn(ctx, address, true, resolver);
  if (!fds) return Fail(fds.error());
  return UdpSocket(fds->first, std::move(fds->second), "");
}

Status UdpSocket::Send(std::span<const std::uint8_t> datagram) {
  if (!sock_.IsOpen()) return Fail("udp socket is closed");
  ssize_t n = ::send(sock_.Fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n < 0) {
    const int e = errno;
    return Fail(SocketError(fmt::format("write udp {}", remote_), e));
  }
  return {};
}

Status UdpSocket::SendTo(std::span<const std::uint8_t> datagram, const UdpPeer& to) {
  if (!sock_.IsOpen()) return Fail("udp socket is closed");
  ssize_t n = ::sendto(sock_.Fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  if (n < 0) {
    const int e = errno;
    return Fail(base::ErrnoError(fmt::format("write udp {}", to.ToString()), e));
  }
  return {};
}

Status UdpSocket::SendBroadcast(std::span<const std::uint8_t> datagram, std::uint16_t port) {
  if (!sock_.IsOpen()) return Fail("udp socket is closed");
  int on = 1;
  if (::setsockopt(sock_.Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int e = errno;
    return Fail(base::ErrnoError("setsockopt SO_BROADCAST", e));
  }
  UdpPeer to;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  sin.sin_port = htons(port);
  std::memcpy(&to.addr, &sin, sizeof sin);
  to.len = sizeof sin;
  Status sent = SendTo(datagram, to);
  // Broadcasts are allowed for this send only: a later SendTo to an address that a peer named
  // must not reach a whole subnet.
  int off = 0;
  (void)::setsockopt(sock_.Fd(), SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
  return sent;
}

Status UdpSocket::WaitReadable(const base::Context& ctx, base::SteadyTime deadline) {
  if (!sock_.IsOpen()) return Fail("udp socket is closed");
  const WaitResult waited = sock_.Wait(ctx, POLLIN, deadline);
  switch (waited.end) {
    case WaitEnd::kReady:
      return {};
    case WaitEnd::kStopped:
      return Fail(StoppedError(ctx));
    case WaitEnd::kDeadline:
      // A context whose own deadline is the same one speaks for it.
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(
          Error(fmt::format("read udp {}: i/o timeout", remote_.empty() ? LocalAddress() : remote_),
                &base::kTimeout));
    case WaitEnd::kFailed:
      break;
  }
  return Fail(base::ErrnoError("poll", waited.errnum));
}

Result<std::size_t> UdpSocket::Receive(const base::Context& ctx, std::span<std::uint8_t> buf,
                                       base::SteadyTime deadline) {
  for (;;) {
    if (auto st = WaitReadable(ctx, deadline); !st) return Fail(st.error());
    ssize_t n = ::recv(sock_.Fd(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      // A connected socket learns of an ICMP refusal here: SocketError names it as refused.
      return Fail(SocketError(fmt::format("read udp {}", remote_), e));
    }
    return std::min(static_cast<std::size_t>(n), buf.size());
  }
}

Result<std::size_t> UdpSocket::ReceiveFrom(const base::Context& ctx, std::span<std::uint8_t> buf,
                                           base::SteadyTime deadline, UdpPeer& from) {
  for (;;) {
    if (auto st = WaitReadable(ctx, deadline); !st) return Fail(st.error());
    from.len = sizeof from.addr;
    ssize_t n = ::recvfrom(sock_.Fd(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      return Fail(base::ErrnoError("read udp", e));
    }
    return std::min(static_cast<std::size_t>(n), buf.size());
  }
}

}  // namespace tarveloquin::platform
