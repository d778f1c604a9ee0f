// The few TCP pieces the stack needs: a stream with deadlines, a listener, and a waker that
// ends every blocked accept, read or write of its owner. A blocked call is woken through the
// waker's eventfd; a descriptor is never closed while another thread uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::protocols::uastack {

// A latch on an eventfd: once fired it stays fired, and every wait on it ends.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Fire();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

inline constexpr base::SteadyTime kNoDeadline = base::SteadyTime::max();

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects to host:port before `deadline`; a fired waker ends the wait with kCanceled.
  static base::Result<TcpStream> Dial(const std::string& host, std::uint16_t port,
                                      base::SteadyTime deadline, const Waker* waker);

  // Fails with kTimeout at the deadline, kLostConnection when the peer closes, kCanceled when the
  // waker fires.
  base::Status ReadFull(char* buf, std::size_t n, base::SteadyTime deadline);
  base::Status WriteAll(std::string_view data, base::SteadyTime deadline);
  // The peer's address as "host:port"; empty when unknown.
  const std::string& Peer() const { return peer_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Blocked calls from now on end when `waker` fires instead.
  void SetWaker(const Waker* waker) { waker_ = waker; }
  void Close();

 private:
  TcpStream(int fd, const Waker* waker, std::string peer)
      : fd_(fd), waker_(waker), peer_(std::move(peer)) {}
  friend class TcpListener;
  base::Status Wait(short events, base::SteadyTime deadline);

  int fd_ = -1;
  const Waker* waker_ = nullptr;
  std::string peer_;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;

  // Listens on host:port (port 0 picks a free one).
  static base::Result<TcpListener> Listen(const std::string& host, std::uint16_t port,
                                          const Waker* waker);
  // Waits for a connection; kCanceled once the waker fires.
  base::Result<TcpStream> Accept();
  std::uint16_t Port() const { return port_; }
  void Close();

 private:
  int fd_ = -1;
  const Waker* waker_ = nullptr;
  std::uint16_t port_ = 0;
};

// Splits "opc.tcp://host:port/path" into host (brackets removed) and port (4840 when absent).
base::Result<std::pair<std::string, std::uint16_t>> ParseEndpointUrl(std::string_view url);

}  // namespace tarveloquin::protocols::uastack
