// A bounded, closable queue between tasks. Send blocks while the queue is full; Receive blocks
// while it is empty. Close wakes every blocked sender and receiver: senders fail, receivers
// drain what is left and then get nothing.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace tarveloquin::base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False (value dropped) when the channel is closed or ctx stops first.
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!WaitFor(lock, ctx, notFull_, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when full or closed; `value` is then left as it was.
  bool TrySend(T&& value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }
  bool TrySend(const T& value) {
    T copy = value;
    return TrySend(std::move(copy));
  }

  // Blocks while empty. Nothing when ctx stops first, or when the channel is closed and drained.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!WaitFor(lock, ctx, notEmpty_, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return PopLocked(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Frees the storage a drained queue still holds from its fullest moment; nothing while it holds
  // anything.
  void Shrink() {
    std::lock_guard lock(mu_);
    if (items_.empty()) std::deque<T>().swap(items_);
  }

 private:
  template <typename Pred>
  static bool WaitFor(std::unique_lock<std::mutex>& lock, const Context& ctx,
                      std::condition_variable_any& cv, Pred pred) {
    std::stop_token token = ctx.Token();
    if (auto dl = ctx.Deadline()) return cv.wait_until(lock, token, *dl, pred);
    return cv.wait(lock, token, pred);
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace tarveloquin::base
