// UDP sockets with a deadline per receive: a connected client socket for request/answer
// exchanges, and a bound socket for servers (and test peers) that answer whoever asked.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/resolver.hpp"
#include "platform/socket_fd.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::platform {

// Splits "host:port" or "[v6 address]:port" into host and port; the brackets are removed.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The sender of a datagram, to answer it with SendTo.
struct UdpPeer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string ToString() const;  // "127.0.0.1:40001", "[::1]:40001"
};

// One UDP socket. Owned by one task at a time: Send and Receive are not called concurrently.
// A Receive that waits is woken when its context stops, through its Waiter (the socket itself is
// never closed under a waiting reader). Close may be called twice.
class UdpSocket {
 public:
  UdpSocket() = default;  // closed
  ~UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept = default;
  UdpSocket& operator=(UdpSocket&& other) noexcept = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket connected to `address` ("host:port"); a host name is resolved through `resolver`
  // within ctx's deadline, and the first resolved address that a socket can be connected to is
  // used.
  static base::Result<UdpSocket> Dial(const base::Context& ctx, std::string_view address,
                                      const Resolver& resolver = SystemResolver());
  // A socket bound to `address` ("127.0.0.1:0" picks a free port; ":0" any address).
  static base::Result<UdpSocket> Listen(const base::Context& ctx, std::string_view address,
                                        const Resolver& resolver = SystemResolver());

  bool IsOpen() const { return sock_.IsOpen(); }
  // The local address as "host:port".
  std::string LocalAddress() const { return sock_.LocalAddress(); }
  // The address given to Dial, for messages.
  const std::string& RemoteAddress() const { return remote_; }

  // Connected sockets only.
  base::Status Send(std::span<const std::uint8_t> datagram);
  // Waits until a datagram arrives, `deadline` passes (kTimeout), or ctx stops or its own
  // deadline passes. A datagram longer than `buf` is cut to it; the size returned is what was
  // kept. An ICMP refusal of an earlier datagram fails Send or Receive with kConnectionRefused
  // (tcp.hpp) over kLostConnection.
  base::Result<std::size_t> Receive(const base::Context& ctx, std::span<std::uint8_t> buf,
                                    base::SteadyTime deadline);

  // Bound sockets.
  base::Result<std::size_t> ReceiveFrom(const base::Context& ctx, std::span<std::uint8_t> buf,
                                        base::SteadyTime deadline, UdpPeer& from);
  base::Status SendTo(std::span<const std::uint8_t> datagram, const UdpPeer& to);
  // Sends to the IPv4 limited broadcast 255.255.255.255 at `port`, allowing broadcasts on the
  // socket for this send only (SO_BROADCAST). The socket must be bound to an IPv4 address.
  base::Status SendBroadcast(std::span<const std::uint8_t> datagram, std::uint16_t port);

  void Close() { sock_.Close(); }

 private:
  UdpSocket(int fd, Waiter waiter, std::string remote)
      : sock_(fd, std::move(waiter)), remote_(std::move(remote)) {}
  base::Status WaitReadable(const base::Context& ctx, base::SteadyTime deadline);

  SocketFd sock_;  // its waiter is woken when the receiving context stops
  std::string remote_;
};

}  // namespace tarveloquin::platform
