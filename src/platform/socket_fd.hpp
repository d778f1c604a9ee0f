// A socket's descriptor together with the Waiter that wakes its waits: what every socket class
// of this package owns. Moved, never copied; Close (also on destruction) closes both, and may be
// called twice, but never during a wait.
#pragma once

#include <string>
#include <utility>

#include "platform/wait.hpp"

namespace tarveloquin::platform {

class SocketFd {
 public:
  SocketFd() = default;  // closed
  SocketFd(int fd, Waiter waiter) : fd_(fd), waiter_(std::move(waiter)) {}
  ~SocketFd() { Close(); }
  SocketFd(SocketFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), waiter_(std::move(other.waiter_)) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor; -1 when closed.
  int Fd() const { return fd_; }
  // Waits until the descriptor is ready for `events` (Waiter::Wait).
  WaitResult Wait(const base::Context& ctx, short events,
                  base::SteadyTime deadline = kNoWaitDeadline) const {
    return waiter_.Wait(ctx, fd_, events, deadline);
  }
  // This end's address ("192.168.1.20:40001", "[::1]:40001"); empty when closed or unknown.
  std::string LocalAddress() const;

  void Close();

 private:
  int fd_ = -1;
  Waiter waiter_;
};

}  // namespace tarveloquin::platform
