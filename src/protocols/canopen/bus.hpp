// A CAN network behind one small interface: send a frame, receive the next one with a time-out,
// close. A name is an in-memory bus registered by a test or simulation (TestBus), else a
// SocketCAN interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "protocols/canopen/errors.hpp"

namespace tarveloquin::protocols::canopen {

using Bytes = std::vector<std::uint8_t>;

// One CAN frame. The data is shared read-only by every receiver of one send.
struct Frame {
  std::uint32_t id = 0;   // the CAN identifier (an 11-bit COB-ID for CANopen)
  bool extended = false;  // a 29-bit identifier
  bool rtr = false;       // a remote transmission request
  std::shared_ptr<const Bytes> data;

  std::span<const std::uint8_t> Payload() const {
    return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
  }
};

// A standard data frame with a copy of `data`.
Frame MakeFrame(std::uint32_t id, std::span<const std::uint8_t> data);

class Bus {
 public:
  virtual ~Bus() = default;
  // Releases the bus; later calls do nothing. A waiting Receive returns PortClosedError.
  virtual base::Status Close() = 0;
  // The next frame: NoFrameError (kind kNoFrame) when none arrives within `timeout`,
  // PortClosedError after Close, the context's error when ctx stops first.
  virtual base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) = 0;
  virtual base::Status Send(const Frame& frame) = 0;
};

// A port on the in-memory bus registered under `name`, else the SocketCAN interface `name`. A
// failure reads "canopen: opening <name>: <the system's cause>".
base::Result<std::shared_ptr<Bus>> OpenBus(std::string_view name);

class MemBus;

// For tests and simulations only: the in-memory bus `name` exists until the guard ends, and
// OpenBus of that name attaches a port to it. Receives wait on `clock`.
class TestBus {
 public:
  explicit TestBus(std::string name, base::Clock& clock = base::SystemClock());
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  const std::string& Name() const { return name_; }
  MemBus& Wire() { return *bus_; }

 private:
  std::string name_;
  std::shared_ptr<MemBus> bus_;
};

}  // namespace tarveloquin::protocols::canopen
