// The few TCP pieces the stack needs, on the platform's sockets: a stream with deadlines, a
// listener, and a waker that ends every blocked accept, read or write of its owner. A waker is a
// cancellable context; each socket's waiter wakes its blocked call when it fires, so a descriptor
// is never closed while another thread uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"

namespace tarveloquin::protocols::uastack {

// A latch: once fired it stays fired, and every wait under it ends. Fire may be called from any
// thread, and twice.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Fire() { cancel_.Cancel(); }
  // The context the waits of this waker's streams and listeners run under.
  const base::Context& Context() const { return cancel_.Get(); }

 private:
  base::CancelSource cancel_;
};

inline constexpr base::SteadyTime kNoDeadline = base::SteadyTime::max();

class TcpStream {
 public:
  TcpStream() = default;

  // Connects to host:port before `deadline`; a fired waker ends the wait with kCanceled.
  static base::Result<TcpStream> Dial(const std::string& host, std::uint16_t port,
                                      base::SteadyTime deadline, const Waker* waker);

  // Fails with kTimeout at the deadline, kLostConnection when the peer closes, kCanceled when the
  // waker fires.
  base::Status ReadFull(char* buf, std::size_t n, base::SteadyTime deadline);
  base::Status WriteAll(std::string_view data, base::SteadyTime deadline);
  // The peer's address as "host:port"; empty when unknown.
  const std::string& Peer() const { return conn_.RemoteAddress(); }
  bool IsOpen() const { return conn_.IsOpen(); }
  // Blocked calls from now on end when `waker` fires instead.
  void SetWaker(const Waker* waker) { waker_ = waker; }
  void Close() { conn_.Close(); }

 private:
  friend class TcpListener;
  TcpStream(platform::TcpConn conn, const Waker* waker) : conn_(std::move(conn)), waker_(waker) {}
  // The stack's own sentence for a failed read or write ("read", "write").
  base::Error StreamError(const base::Error& err, std::string_view verb) const;

  platform::TcpConn conn_;
  const Waker* waker_ = nullptr;
};

class TcpListener {
 public:
  TcpListener() = default;

  // Listens on host:port (port 0 picks a free one).
  static base::Result<TcpListener> Listen(const std::string& host, std::uint16_t port,
                                          const Waker* waker);
  // Waits for a connection; kCanceled once the waker fires.
  base::Result<TcpStream> Accept();
  std::uint16_t Port() const { return port_; }
  void Close() { listener_.Close(); }

 private:
  platform::TcpListener listener_;
  const Waker* waker_ = nullptr;
  std::uint16_t port_ = 0;
};

// Splits "opc.tcp://host:port/path" into host (brackets removed) and port (4840 when absent).
base::Result<std::pair<std::string, std::uint16_t>> ParseEndpointUrl(std::string_view url);

}  // namespace tarveloquin::protocols::uastack
