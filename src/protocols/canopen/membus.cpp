#include "protocols/canopen/membus.hpp"

#include <algorithm>

namespace tarveloquin::protocols::canopen {

std::shared_ptr<MemPort> MemBus::Attach() {
  auto port = std::make_shared<MemPort>(shared_from_this());
  std::lock_guard lock(mu_);
  ports_.push_back(port);
  return port;
}

void MemBus::Unplug() {
  std::vector<std::shared_ptr<MemPort>> ports;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : ports_) {
      if (auto port = weak.lock()) ports.push_back(std::move(port));
    }
  }
  for (const auto& port : ports) (void)port->Close();
}

base::Status MemPort::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  arrived_.Notify();
  std::lock_guard lock(bus_->mu_);
  std::erase_if(bus_->ports_, [this](const std::weak_ptr<MemPort>& weak) {
    auto port = weak.lock();
    return !port || port.get() == this;
  });
  return {};
}

void MemPort::Offer(const Frame& frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || in_.size() >= kQueue) return;
    in_.push_back(frame);
  }
  arrived_.Notify();
}

base::Status MemPort::Send(const Frame& frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(PortClosedError());
  }
  // One copy of the data, shared by every receiver.
  Frame copy{frame.id, frame.extended, frame.rtr,
             std::make_shared<const Bytes>(frame.Payload().begin(), frame.Payload().end())};
  std::vector<std::shared_ptr<MemPort>> receivers;
  {
    std::lock_guard lock(bus_->mu_);
    for (const auto& weak : bus_->ports_) {
      auto port = weak.lock();
      if (port && port.get() != this) receivers.push_back(std::move(port));
    }
  }
  for (const auto& port : receivers) port->Offer(copy);
  return {};
}

base::Result<Frame> MemPort::Receive(const base::Context& ctx, base::Duration timeout) {
  base::Clock& clock = bus_->clock_;
  const base::Instant deadline = clock.Steady() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!in_.empty()) {
        Frame frame = std::move(in_.front());
        in_.pop_front();
        return frame;
      }
      if (closed_) return base::Fail(PortClosedError());
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    const base::Duration left = deadline - clock.Steady();
    if (left <= base::Duration::zero()) return base::Fail(NoFrameError());
    clock.Sleep(ctx, left, &arrived_);
  }
}

}  // namespace tarveloquin::protocols::canopen
