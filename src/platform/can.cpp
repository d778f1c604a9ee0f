#include "platform/can.hpp"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarveloquin::platform {

using base::Fail;
using base::Result;
using base::Status;

CanSocket::~CanSocket() { Close(); }

CanSocket::CanSocket(CanSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      waiter_(std::move(other.waiter_)) {}

CanSocket& CanSocket::operator=(CanSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void CanSocket::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  waiter_.Close();
}

Result<CanSocket> CanSocket::Open(std::string_view name) {
  std::string ifname(name);
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
    return Fail(base::Errorf("no such CAN interface {}", ifname));
  }
  int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return Fail(base::ErrnoError("can socket", errno));
  CanSocket s;
  s.fd_ = fd;
  s.name_ = ifname;
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return Fail(base::Errorf("no such CAN interface {}", ifname));
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(base::ErrnoError(fmt::format("bind to {}", ifname), errno));
  }
  auto waiter = Waiter::Open();
  if (!waiter) return Fail(waiter.error());
  s.waiter_ = std::move(*waiter);
  return s;
}

Result<CanSocket> CanSocket::Adopt(int fd, std::string name) {
  CanSocket s;
  s.fd_ = fd;
  s.name_ = std::move(name);
  auto waiter = Waiter::Open();
  if (!waiter) return Fail(waiter.error());
  s.waiter_ = std::move(*waiter);
  return s;
}

Status CanSocket::Send(const CanFrame& frame) {
  if (fd_ < 0) return Fail("can socket is closed");
  if (frame.length > 8) return Fail("a CAN frame carries at most 8 data bytes");
  can_frame out{};
  out.can_id = frame.extended ? (frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG : frame.id & CAN_SFF_MASK;
  if (frame.rtr) out.can_id |= CAN_RTR_FLAG;
  out.can_dlc = frame.length;
  std::copy_n(frame.data.begin(), frame.length, out.data);
  for (;;) {
    const ssize_t n = ::write(fd_, &out, sizeof out);
    if (n == static_cast<ssize_t>(sizeof out)) return {};
    const int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n >= 0) return Fail(base::Errorf("send on {}: short write", name_));
    return Fail(base::ErrnoError(fmt::format("send on {}", name_), e));
  }
}

Result<CanFrame> CanSocket::Receive(const base::Context& ctx, base::SteadyTime deadline) {
  if (fd_ < 0) return Fail("can socket is closed");
  for (;;) {
    const WaitResult waited = waiter_.Wait(ctx, fd_, POLLIN, deadline);
    switch (waited.end) {
      case WaitEnd::kReady:
        break;
      case WaitEnd::kStopped:
        return Fail(StoppedError(ctx));
      case WaitEnd::kDeadline:
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(base::Error(fmt::format("read {}: i/o timeout", name_), &base::kTimeout));
      case WaitEnd::kFailed:
        return Fail(base::ErrnoError("poll", waited.errnum));
    }
    can_frame in{};
    const ssize_t n = ::recv(fd_, &in, sizeof in, MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      return Fail(base::ErrnoError(fmt::format("read {}", name_), e));
    }
    // A socket whose far end hung up (an adopted stream pair) stays readable with nothing in it.
    if (n == 0) {
      return Fail(
          base::Error(fmt::format("read {}: the far end closed", name_), &base::kLostConnection));
    }
    if (n != static_cast<ssize_t>(sizeof in) || (in.can_id & CAN_ERR_FLAG) != 0) continue;
    CanFrame frame;
    frame.extended = (in.can_id & CAN_EFF_FLAG) != 0;
    frame.rtr = (in.can_id & CAN_RTR_FLAG) != 0;
    frame.id = in.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    frame.length = std::min<std::uint8_t>(in.can_dlc, 8);
    std::copy_n(in.data, frame.length, frame.data.begin());
    return frame;
  }
}

}  // namespace tarveloquin::platform
