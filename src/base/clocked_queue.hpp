// The bounded queue an in-memory port holds for its receiver: senders offer items without ever
// blocking (a full or closed queue drops them, as a busy receiver misses a frame on a wire), and
// the receiver waits on a Clock, so a fake clock moves its time-outs.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::base {

template <typename T>
class ClockedQueue {
 public:
  explicit ClockedQueue(std::size_t limit) : limit_(limit) {}
  ClockedQueue(const ClockedQueue&) = delete;
  ClockedQueue& operator=(const ClockedQueue&) = delete;

  // Closes the queue and wakes a waiting Take. False when it was closed before.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    arrived_.Notify();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Queues `item` unless the queue is full or closed.
  void Offer(const T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= limit_) return;
      items_.push_back(item);
    }
    arrived_.Notify();
  }

  // The next item, waiting on `clock` up to `timeout`. What was queued before Close is still
  // taken; then closed() once the queue is closed, the context's error when ctx stops, and
  // noItem() when the time-out passes. Several threads may take at once: the signal holds one
  // wake-up, so a Take that leaves items behind, or finds the queue closed, passes it on to the
  // next waiting Take.
  Result<T> Take(const Context& ctx, Clock& clock, Duration timeout, Error (*closed)(),
                 Error (*noItem)()) {
    const Instant deadline = clock.Steady() + timeout;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          const bool more = !items_.empty();
          lock.unlock();
          if (more) arrived_.Notify();
          return item;
        }
        if (closed_) {
          lock.unlock();
          arrived_.Notify();
          return Fail(closed());
        }
      }
      if (auto err = ctx.Err()) return Fail(*err);
      const Duration left = deadline - clock.Steady();
      if (left <= Duration::zero()) return Fail(noItem());
      clock.Sleep(ctx, left, &arrived_);
    }
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  Signal arrived_;       // an item was queued or the queue closed
};

}  // namespace tarveloquin::base
