// TCP client connections with a deadline per operation. A read or connect that waits is woken
// when its context stops, through the connection's Waiter: the socket itself is never closed
// under a waiting reader.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/resolver.hpp"
#include "platform/socket_fd.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::platform {

// What went wrong on a connection, beyond the shared kinds (kTimeout for a passed deadline,
// kLostConnection for a connection that broke). An error of one of these kinds wraps the errno
// error, so the shared kinds still hold through the cause chain.
inline constexpr base::ErrorKind kConnectionRefused{"connection refused"};
inline constexpr base::ErrorKind kHostUnreachable{"host unreachable"};
inline constexpr base::ErrorKind kNameNotResolved{"host name not resolved"};
// The peer closed the connection (end of stream), or the connection was reset or is closed.
inline constexpr base::ErrorKind kConnectionClosed{"connection closed"};

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ToString() const;  // "127.0.0.1:502", "[::1]:502"
};

// Resolves `host` for a TCP connection to `port` through `resolver`, so a dead name server never
// holds up a stop or outlasts the dial's deadline. A failed lookup has kind kNameNotResolved; a
// stopped or expired context gives the context's own error.
base::Result<std::vector<SocketAddress>> ResolveTcp(const base::Context& ctx, std::string_view host,
                                                    std::uint16_t port,
                                                    const Resolver& resolver = SystemResolver());

// How a peer ended a connection that was not in an exchange (TcpConn::PeerEnded).
enum class PeerEnd {
  kNo,          // still up as far as this end can tell
  kWithAnswer,  // ended at once after its last data (a device that ends every link after an
                // answer), reset, or when is not known
  kWhileIdle,   // ended a while after its last data: an idle timer (its own, a firewall's)
};
// How long after its last data a peer's end must come to count as ended while idle. A device
// that ends its link with an answer sends its end within a few milliseconds of the answer.
inline constexpr std::chrono::milliseconds kIdleEndAfter{100};

// One TCP connection, used by one task at a time, or by one reader and one writer at once when
// both pass the same context (their waits share one waiter). Close may be called twice, but only
// once no read or write is under way.
class TcpConn {
 public:
  TcpConn() = default;  // closed
  ~TcpConn() = default;
  TcpConn(TcpConn&& other) noexcept = default;
  TcpConn& operator=(TcpConn&& other) noexcept = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects to host:port, trying each resolved address in turn until one connects, the
  // timeout passes (kTimeout) or ctx stops.
  static base::Result<TcpConn> Dial(const base::Context& ctx, std::string_view host,
                                    std::uint16_t port, base::Duration timeout,
                                    const Resolver& resolver = SystemResolver());

  // Connects to one resolved address before `deadline` or until ctx stops (the context's own
  // error); a passed deadline is kTimeout.
  static base::Result<TcpConn> DialAddress(const base::Context& ctx, const SocketAddress& address,
                                           base::SteadyTime deadline);

  bool IsOpen() const { return sock_.IsOpen(); }
  const std::string& RemoteAddress() const { return remote_; }
  // This end's address ("192.168.1.20:40001", "[::1]:40001"); empty when closed.
  std::string LocalAddress() const { return sock_.LocalAddress(); }

  // Whether the peer has ended the connection, looked at without waiting: for a connection that
  // sits between exchanges, so that a request is not sent into a link already gone. Not while
  // another task reads or writes it.
  PeerEnd PeerEnded() const;
  // Closes the connection when its peer ended it while idle: what a client's "connected" asks
  // first, so that the link is made again at once, as one never made, and no request is sent
  // into it. A peer that ends the link with its answer is left for the next request to find.
  void CloseIfEndedWhileIdle() {
    if (PeerEnded() == PeerEnd::kWhileIdle) Close();
  }

  // Switches off the send delay (Nagle).
  base::Status SetNoDelay(bool on);
  // Switches on keep-alive probes: first after `idle` without traffic, then every `idle`.
  base::Status SetKeepAlive(std::chrono::seconds idle);

  // Writes all of `data` before `deadline`.
  base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                     base::SteadyTime deadline);
  // Reads what has arrived (at least one byte) into `buf`, waiting until `deadline`. End of
  // stream is an error of kind kConnectionClosed.
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline);
  // Reads what has arrived without waiting: 0 when nothing has. For callers that wait on the
  // descriptor themselves (an event loop watching many connections).
  base::Result<std::size_t> TryRead(std::span<std::uint8_t> buf);
  // The socket's descriptor, for such an event loop to watch; -1 when closed. Never closed by
  // anyone but this connection.
  int Descriptor() const { return sock_.Fd(); }
  // Reads exactly buf.size() bytes. On failure `got` tells how many arrived before it.
  base::Status ReadFull(const base::Context& ctx, std::span<std::uint8_t> buf,
                        base::SteadyTime deadline, std::size_t* got = nullptr);

  void Close() { sock_.Close(); }

 private:
  friend class TcpListener;
  TcpConn(int fd, Waiter waiter, std::string remote)
      : sock_(fd, std::move(waiter)), remote_(std::move(remote)) {}
  // `tryNext` tells whether the address itself failed, so that the next one is worth a try.
  static base::Result<TcpConn> DialOne(const base::Context& ctx, const SocketAddress& a,
                                       base::SteadyTime deadline, bool& tryNext);
  // Waits for `events` on the socket; fails on deadline or when ctx stops.
  base::Status Wait(const base::Context& ctx, short events, base::SteadyTime deadline,
                    std::string_view op);

  SocketFd sock_;
  std::string remote_;
};

// A listening TCP socket for servers. Accept waits until a peer connects or its context stops
// (woken through its Waiter, like TcpConn: the socket is never closed under a waiting accept).
// Used by one task at a time; Close may be called twice.
class TcpListener {
 public:
  TcpListener() = default;  // closed
  ~TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept = default;
  TcpListener& operator=(TcpListener&& other) noexcept = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `address` ("0.0.0.0:502", "127.0.0.1:0" for a free port, "[::1]:5020", ":502" for
  // every address). The host must be a literal address or empty. A taken address fails with an
  // error of kind base::kAddressInUse.
  static base::Result<TcpListener> Listen(std::string_view address);
  // Listens on one resolved address, with room for `backlog` connections not yet accepted.
  static base::Result<TcpListener> ListenOn(const SocketAddress& address, int backlog);

  bool IsOpen() const { return sock_.IsOpen(); }
  // The address listened on ("127.0.0.1:40123").
  const std::string& LocalAddress() const { return local_; }

  // The next connection; fails when ctx stops, or when accepting fails.
  base::Result<TcpConn> Accept(const base::Context& ctx);

  void Close() { sock_.Close(); }

 private:
  static constexpr int kDefaultBacklog = 16;

  TcpListener(int fd, Waiter waiter, std::string local)
      : sock_(fd, std::move(waiter)), local_(std::move(local)) {}
  // `label` names the address in errors ("listen tcp <label>: ...").
  static base::Result<TcpListener> Bind(const sockaddr* addr, socklen_t len, int backlog,
                                        std::string_view label);

  SocketFd sock_;
  std::string local_;
};

// The error for a failed socket call: the errno error wrapped with our own kind where one fits
// (refused, unreachable, closed).
base::Error SocketError(std::string_view what, int errnum);

}  // namespace tarveloquin::platform
