#include "platform/socket_fd.hpp"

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

}  // namespace tarveloquin::platform
