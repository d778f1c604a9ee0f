// The listening socket of the HTTP server core, and header lookup.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/http_server.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::platform {

using base::Fail;

std::optional<std::string> HeaderValue(const HeaderList& headers, std::string_view name) {
  std::string want = base::AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (base::AsciiLower(key) == want) return value;
  }
  return std::nullopt;
}

// ---- listener ----

base::Result<HttpListener> HttpListener::Listen(const base::Context& ctx,
                                                std::string_view address) {
  std::string what = fmt::format("listen tcp {}", address);
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(base::Error::Wrap(what + ": " + parts.error().Message(), parts.error()));
  auto list = SystemResolver().Resolve(ctx, parts->first, parts->second,
                                       LookupHints{SOCK_STREAM, IPPROTO_TCP, true});
  if (!list) return Fail(base::Error::Wrap(what + ": " + list.error().Message(), list.error()));
  base::Error last(what + ": no address");
  for (const Endpoint& ep : *list) {
    int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = base::ErrnoError(what, errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ep.Addr(), ep.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = base::ErrnoError(what, errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      last = base::ErrnoError(what, errno);
      ::close(fd);
      continue;
    }
    std::uint16_t port = bound.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return HttpListener(fd, SockaddrString(reinterpret_cast<const sockaddr*>(&bound)), port);
  }
  return Fail(last);
}

HttpListener::HttpListener(HttpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

HttpListener& HttpListener::operator=(HttpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarveloquin::platform
