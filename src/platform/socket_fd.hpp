// A socket's descriptor together with the Waiter that wakes its waits: what every socket class
// of this package owns. Moved, never copied; Close (also on destruction) closes both, and may be
// called twice, but never during a wait.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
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

 protected:
  void SetWaiter(Waiter waiter) { waiter_ = std::move(waiter); }

 private:
  int fd_ = -1;
  Waiter waiter_;
};

// A socket with the name its errors give: what the raw sockets (CAN, packet) are built on.
class WaitableFd : public SocketFd {
 public:
  WaitableFd() = default;  // closed
  // Takes over `fd`, named `name` in errors; OpenWaiter gives it its waiter.
  WaitableFd(int fd, std::string name) : SocketFd(fd, Waiter()), name_(std::move(name)) {}

  base::Status OpenWaiter();
  const std::string& Name() const { return name_; }

  // Waits until the descriptor is readable. Fails with the context's error when it stops (or its
  // deadline passes), "read <name>: i/o timeout" (kTimeout) when `deadline` passes first, or
  // poll's own error.
  base::Status WaitReadable(const base::Context& ctx, base::SteadyTime deadline) const;

 private:
  std::string name_;
};

}  // namespace tarveloquin::platform
