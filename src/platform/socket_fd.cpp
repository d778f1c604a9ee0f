#include "platform/socket_fd.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/resolver.hpp"

namespace tarveloquin::platform {

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void SocketFd::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  waiter_.Close();
}

std::string SocketFd::LocalAddress() const {
  if (fd_ < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(reinterpret_cast<const sockaddr*>(&ss));
}

base::Status WaitableFd::OpenWaiter() {
  auto waiter = Waiter::Open();
  if (!waiter) return base::Fail(waiter.error());
  SetWaiter(std::move(*waiter));
  return {};
}

base::Status WaitableFd::WaitReadable(const base::Context& ctx, base::SteadyTime deadline) const {
  const WaitResult waited = Wait(ctx, POLLIN, deadline);
  switch (waited.end) {
    case WaitEnd::kReady:
      return {};
    case WaitEnd::kStopped:
      return base::Fail(StoppedError(ctx));
    case WaitEnd::kDeadline:
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(base::Error(fmt::format("read {}: i/o timeout", name_), &base::kTimeout));
    case WaitEnd::kFailed:
      return base::Fail(base::ErrnoError("poll", waited.errnum));
  }
  return {};
}

}  // namespace tarveloquin::platform
