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
  if (!in_.Close()) return {};
  std::lock_guard lock(bus_->mu_);
  std::erase_if(bus_->ports_, [this](const std::weak_ptr<MemPort>& weak) {
    auto port = weak.lock();
    return !port || port.get() == this;
  });
  return {};
}

base::Status MemPort::Send(const Frame& frame) {
  if (in_.Closed()) return base::Fail(PortClosedError());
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
  for (const auto& port : receivers) port->in_.Offer(copy);
  return {};
}

base::Result<Frame> MemPort::Receive(const base::Context& ctx, base::Duration timeout) {
  return in_.Take(ctx, bus_->clock_, timeout, PortClosedError, NoFrameError);
}

}  // namespace tarveloquin::protocols::canopen
