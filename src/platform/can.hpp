// CAN frames on a named SocketCAN interface (PF_CAN, SOCK_RAW, CAN_RAW): classic frames of up to
// 8 data bytes with their identifier and flags.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::platform {

struct CanFrame {
  std::uint32_t id = 0;  // 11 bits, or 29 with `extended`
  bool extended = false;
  bool rtr = false;
  std::uint8_t length = 0;  // 0-8
  std::array<std::uint8_t, 8> data{};
};

// One raw CAN socket bound to one interface. One task receives at a time; Send may run beside
// a Receive. A Receive that waits is woken when its context stops, through its Waiter. Close may
// be called twice, but never during a Receive.
class CanSocket {
 public:
  CanSocket() = default;  // closed
  ~CanSocket();
  CanSocket(CanSocket&& other) noexcept;
  CanSocket& operator=(CanSocket&& other) noexcept;
  CanSocket(const CanSocket&) = delete;
  CanSocket& operator=(const CanSocket&) = delete;

  // A socket bound to the CAN interface `name`. A failure names the system's cause: the kernel
  // without CAN sockets ("can socket: Address family not supported by protocol"), "no such CAN
  // interface <name>", a bind refused.
  static base::Result<CanSocket> Open(std::string_view name);

  // Takes over `fd`, a socket that carries one struct can_frame per message (a raw CAN socket,
  // or for tests one end of an AF_UNIX SOCK_SEQPACKET pair); `name` names it in errors.
  static base::Result<CanSocket> Adopt(int fd, std::string name);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

  // Sends one frame; more than 8 data bytes are refused.
  base::Status Send(const CanFrame& frame);
  // The next frame, waiting until `deadline` (kTimeout) or until ctx stops. Error frames are
  // skipped.
  base::Result<CanFrame> Receive(const base::Context& ctx, base::SteadyTime deadline);

  void Close();

 private:
  int fd_ = -1;
  std::string name_;
  Waiter waiter_;
};

}  // namespace tarveloquin::platform
