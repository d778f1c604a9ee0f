#include "protocols/rawlink/mem.hpp"

#include <algorithm>
#include <chrono>

namespace tarveloquin::protocols::rawlink {

std::shared_ptr<MemLink> MemSwitch::Attach(std::span<const std::uint8_t> mac) {
  std::lock_guard lock(mu_);
  Mac own{};
  if (mac.size() == own.size()) {
    std::copy(mac.begin(), mac.end(), own.begin());
  } else {
    ++next_;
    own = {0x02, 0, 0, 0, static_cast<std::uint8_t>(next_ >> 8), static_cast<std::uint8_t>(next_)};
  }
  auto link = std::make_shared<MemLink>(shared_from_this(), own);
  ports_.push_back(link);
  return link;
}

std::vector<std::shared_ptr<MemLink>> MemSwitch::Opened() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MemLink>> out;
  for (const auto& weak : opened_) {
    if (auto link = weak.lock()) out.push_back(std::move(link));
  }
  return out;
}

base::Status MemLink::Close() {
  if (!in_.Close()) return {};
  std::lock_guard lock(sw_->mu_);
  std::erase_if(sw_->ports_, [this](const std::weak_ptr<MemLink>& weak) {
    auto link = weak.lock();
    return !link || link.get() == this;
  });
  return {};
}

base::Status MemLink::Send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                           std::uint16_t type, std::span<const std::uint8_t> payload) {
  if (in_.Closed()) return base::Fail(ClosedError());
  Frame frame;
  if (dst.size() == frame.dst.size()) std::copy(dst.begin(), dst.end(), frame.dst.begin());
  frame.src = mac_;
  if (src.size() == frame.src.size()) std::copy(src.begin(), src.end(), frame.src.begin());
  frame.type = type;
  frame.data = std::make_shared<const Bytes>(payload.begin(), payload.end());
  std::vector<std::shared_ptr<MemLink>> receivers;
  {
    std::lock_guard lock(sw_->mu_);
    const bool group = dst.size() == 6 && (dst[0] & 0x01) != 0;
    for (const auto& weak : sw_->ports_) {
      auto link = weak.lock();
      if (!link || link.get() == this) continue;
      if (group || (dst.size() == 6 && std::equal(dst.begin(), dst.end(), link->mac_.begin()))) {
        receivers.push_back(std::move(link));
      }
    }
  }
  for (const auto& link : receivers) link->in_.Offer(frame);
  return {};
}

base::Result<Frame> MemLink::Receive(const base::Context& ctx, base::Duration timeout) {
  return in_.Take(ctx, sw_->clock_, timeout, ClosedError, NoFrameError);
}

}  // namespace tarveloquin::protocols::rawlink
