// Whole Ethernet II frames on a named network interface, with no IP stack in between: the link of
// the protocols that speak directly on Ethernet. A name is an in-memory segment registered by a
// test or simulation (TestSegment), else a real interface reached through a packet socket.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::rawlink {

using Mac = std::array<std::uint8_t, 6>;
using Bytes = std::vector<std::uint8_t>;

// The kind of the error a Receive gives when no frame came in time ("rawlink: no frame arrived in
// time"); such an error is a time-out too (base::IsTimeout).
inline constexpr base::ErrorKind kNoFrame{"rawlink: no frame arrived in time"};
base::Error NoFrameError();
// "rawlink: link closed", of kind base::kLostConnection.
base::Error ClosedError();

// One received Ethernet frame. The payload is shared read-only by every receiver of one send.
struct Frame {
  Mac dst{};
  Mac src{};
  std::uint16_t type = 0;  // the EtherType: 0x8100 for a VLAN-tagged frame, the tag leading
  std::shared_ptr<const Bytes> data;

  std::span<const std::uint8_t> Payload() const {
    return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
  }
};

class Link {
 public:
  virtual ~Link() = default;
  // Releases the link; later calls do nothing. A waiting Receive returns ClosedError.
  virtual base::Status Close() = 0;
  virtual Mac MAC() const = 0;
  // The next frame: NoFrameError when none arrives within `timeout`, ClosedError after Close, the
  // context's error when ctx stops first.
  virtual base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) = 0;
  // Sends one frame. An empty `src` (or one not 6 bytes long) stands for the link's own address.
  virtual base::Status Send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                            std::uint16_t type, std::span<const std::uint8_t> payload) = 0;
};

// A link on the segment registered under `name`, else on the network interface `name`. A failure
// reads "rawlink: opening <name>: <cause>".
base::Result<std::shared_ptr<Link>> Open(std::string_view name);

// "02:00:00:00:00:01": lower-case pairs joined by colons.
std::string MacString(std::span<const std::uint8_t> mac);

}  // namespace tarveloquin::protocols::rawlink
