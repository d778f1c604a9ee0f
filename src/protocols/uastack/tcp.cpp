#include "protocols/uastack/tcp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/resolver.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

const base::Context kUaTcpNeverStops;

const base::Context& ContextOf(const Waker* waker) {
  return waker != nullptr ? waker->Context() : kUaTcpNeverStops;
}

// The system's reason at the end of a platform sentence ("read tcp 10.0.0.5:4840: Connection
// reset by peer" gives "Connection reset by peer"), for the stack's own sentences.
std::string_view PlatformReason(const base::Error& err) {
  std::string_view text = err.Message();
  auto at = text.rfind(": ");
  return at == std::string_view::npos ? text : text.substr(at + 2);
}

// Our sentence in front, the platform's error kept as the cause for its kinds.
base::Error RewordedTcpError(std::string text, const base::Error& err,
                             const base::ErrorKind* kind = nullptr) {
  return base::Error::Wrap(std::move(text), err, kind);
}

}  // namespace

base::Error TcpStream::StreamError(const base::Error& err, std::string_view verb) const {
  const std::string& peer = Peer();
  const std::string what = peer.empty() ? "connection" : peer;
  if (base::Is(err, base::kCanceled)) return base::Error(what + ": closed", &base::kCanceled);
  if (base::Is(err, base::kTimeout)) return base::Error(what + ": i/o timeout", &base::kTimeout);
  // The end of the stream is the platform's one closed-connection error without an errno cause.
  if (err.Kind() == &platform::kConnectionClosed && err.Cause() == nullptr) {
    return RewordedTcpError(peer + ": connection closed by peer", err, &base::kLostConnection);
  }
  return RewordedTcpError(fmt::format("{} {}: {}", verb, peer, PlatformReason(err)), err);
}

base::Result<TcpStream> TcpStream::Dial(const std::string& host, std::uint16_t port,
                                        base::SteadyTime deadline, const Waker* waker) {
  const base::Context& ctx = ContextOf(waker);
  auto addrs =
      platform::ResolveTcp(deadline == kNoDeadline ? ctx : ctx.WithDeadline(deadline), host, port);
  if (!addrs) {
    const base::Error& err = addrs.error();
    if (base::Is(err, base::kCanceled)) {
      return base::Fail(
          base::Error(fmt::format("dial {}:{}: closed", host, port), &base::kCanceled));
    }
    if (base::Is(err, base::kDeadlineExceeded)) {
      return base::Fail(
          base::Error(fmt::format("dial {}:{}: i/o timeout", host, port), &base::kTimeout));
    }
    return base::Fail(
        RewordedTcpError(fmt::format("dial {}:{}: {}", host, port, PlatformReason(err)), err));
  }
  base::Error last("dial: no address");
  for (const platform::SocketAddress& a : *addrs) {
    auto conn = platform::TcpConn::DialAddress(ctx, a, deadline);
    if (conn) {
      (void)conn->SetNoDelay(true);
      return TcpStream(std::move(*conn), waker);
    }
    const std::string peer = a.ToString();
    const base::Error& err = conn.error();
    if (base::Is(err, base::kCanceled)) {
      last = base::Error(peer + ": closed", &base::kCanceled);
      break;
    }
    if (base::Is(err, base::kTimeout)) {
      last = base::Error(peer + ": i/o timeout", &base::kTimeout);
      continue;
    }
    last = RewordedTcpError(fmt::format("dial {}: {}", peer, PlatformReason(err)), err);
  }
  return base::Fail(last);
}

base::Status TcpStream::ReadFull(char* buf, std::size_t n, base::SteadyTime deadline) {
  if (!conn_.IsOpen()) return base::Fail(base::ErrnoError("read " + Peer(), EBADF));
  auto st = conn_.ReadFull(ContextOf(waker_), std::span(reinterpret_cast<std::uint8_t*>(buf), n),
                           deadline);
  if (!st) return base::Fail(StreamError(st.error(), "read"));
  return {};
}

base::Status TcpStream::WriteAll(std::string_view data, base::SteadyTime deadline) {
  if (!conn_.IsOpen()) return base::Fail(base::ErrnoError("write " + Peer(), EBADF));
  auto st = conn_.Write(ContextOf(waker_),
                        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        deadline);
  if (!st) return base::Fail(StreamError(st.error(), "write"));
  return {};
}

base::Result<TcpListener> TcpListener::Listen(const std::string& host, std::uint16_t port,
                                              const Waker* waker) {
  auto addrs = platform::SystemResolver().Resolve(base::Context(), host, std::to_string(port),
                                                  platform::LookupHints{SOCK_STREAM, 0, true});
  if (!addrs) {
    return base::Fail(RewordedTcpError(
        fmt::format("listen {}:{}: {}", host, port, PlatformReason(addrs.error())), addrs.error()));
  }
  base::Error last("listen: no address");
  for (const platform::Endpoint& e : *addrs) {
    platform::SocketAddress a;
    std::memcpy(&a.addr, &e.addr, sizeof a.addr);
    a.len = e.len;
    auto bound = platform::TcpListener::ListenOn(a, 64);
    if (!bound) {
      last = RewordedTcpError(
          fmt::format("listen {}:{}: {}", host, port, PlatformReason(bound.error())),
          bound.error());
      continue;
    }
    TcpListener l;
    const std::string& local = bound->LocalAddress();
    const std::string_view portText = std::string_view(local).substr(local.rfind(':') + 1);
    std::from_chars(portText.data(), portText.data() + portText.size(), l.port_);
    l.listener_ = std::move(*bound);
    l.waker_ = waker;
    return l;
  }
  return base::Fail(last);
}

base::Result<TcpStream> TcpListener::Accept() {
  auto conn = listener_.Accept(ContextOf(waker_));
  if (!conn) {
    const base::Error& err = conn.error();
    if (base::Is(err, base::kCanceled)) {
      return base::Fail(base::Error("listener: closed", &base::kCanceled));
    }
    return base::Fail(RewordedTcpError(fmt::format("accept: {}", PlatformReason(err)), err));
  }
  (void)conn->SetNoDelay(true);
  return TcpStream(std::move(*conn), waker_);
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
