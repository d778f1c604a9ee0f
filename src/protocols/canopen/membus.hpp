// The in-memory CAN bus: ports attached to one bus hear every frame the others send, as on one
// cable, with no hardware. A sender never hears itself; a port holds at most 256 waiting frames
// and a full port misses the frame without the sender knowing.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "protocols/canopen/bus.hpp"

namespace tarveloquin::protocols::canopen {

class MemPort;

class MemBus : public std::enable_shared_from_this<MemBus> {
 public:
  explicit MemBus(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // A new port with an empty queue.
  std::shared_ptr<MemPort> Attach();
  // Closes every attached port, as a CAN adapter pulled out of the machine would end them.
  void Unplug();

 private:
  friend class MemPort;

  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::weak_ptr<MemPort>> ports_;  // guarded by mu_
};

class MemPort final : public Bus, public std::enable_shared_from_this<MemPort> {
 public:
  static constexpr std::size_t kQueue = 256;

  explicit MemPort(std::shared_ptr<MemBus> bus) : bus_(std::move(bus)) {}
  ~MemPort() override { (void)Close(); }

  base::Status Close() override;
  base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) override;
  base::Status Send(const Frame& frame) override;

 private:
  // Queues a frame unless the queue is full or the port closed.
  void Offer(const Frame& frame);

  std::shared_ptr<MemBus> bus_;
  std::mutex mu_;
  std::deque<Frame> in_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  base::Signal arrived_;  // a frame was queued or the port closed
};

}  // namespace tarveloquin::protocols::canopen
