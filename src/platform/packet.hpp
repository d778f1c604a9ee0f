// Raw Ethernet frames on a named network interface (AF_PACKET): whole frames are sent and received
// with no IP stack in between. Needs the CAP_NET_RAW capability.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/socket_fd.hpp"

namespace tarveloquin::platform {

// The kind of the error an Open without CAP_NET_RAW gives.
inline constexpr base::ErrorKind kNeedsRawCapability{"needs CAP_NET_RAW"};

// One packet socket bound to one interface. Owned by one task at a time for receiving; Send may
// run beside a Receive. A Receive that waits is woken when its context stops, through its Waiter.
// Close may be called twice, but never during a Receive.
class PacketSocket {
 public:
  // Frames shorter than this (without the frame check sequence) are padded with zero bytes.
  static constexpr std::size_t kMinFrame = 60;

  PacketSocket() = default;  // closed

  // A socket bound to the interface `name` that receives frames of every EtherType. Fails with
  // "no such network interface" or, without the capability, "raw Ethernet needs the CAP_NET_RAW
  // capability" (kind kNeedsRawCapability).
  static base::Result<PacketSocket> Open(std::string_view name);

  bool IsOpen() const { return fd_.IsOpen(); }
  const std::string& Name() const { return fd_.Name(); }
  // The interface's hardware address.
  const std::array<std::uint8_t, 6>& MAC() const { return mac_; }

  // Transmits one whole Ethernet frame (destination, source, EtherType, payload), padded to
  // kMinFrame bytes.
  base::Status Send(std::span<const std::uint8_t> frame);
  // The next frame received from the wire, written to `buf` (cut to its size); the size kept is
  // returned. Frames this host transmitted on the interface are skipped. A VLAN tag that the
  // kernel took off is put back after the source address. Waits until `deadline` (kTimeout), or
  // until ctx stops.
  base::Result<std::size_t> Receive(const base::Context& ctx, std::span<std::uint8_t> buf,
                                    base::SteadyTime deadline);

  void Close() { fd_.Close(); }

 private:
  WaitableFd fd_;
  int ifindex_ = 0;
  std::array<std::uint8_t, 6> mac_{};
};

}  // namespace tarveloquin::platform
