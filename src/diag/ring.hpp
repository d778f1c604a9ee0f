// A bounded, in-memory list of the newest events of one kind, with an on/off switch and
// subscribers. The engine keeps its traced Modbus frames, destination traffic and write attempts
// in rings; producers add on their own tasks and the management API reads snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/listeners.hpp"

namespace tarveloquin::diag {

// Fixed-capacity circular buffer: a push beyond the capacity overwrites the oldest item. Not
// synchronised; its owner guards it.
template <typename T>
class CircularBuffer {
 public:
  explicit CircularBuffer(std::size_t capacity) : capacity_(capacity) {}

  void Push(T item) {
    if (capacity_ == 0) return;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }
  std::size_t Size() const { return items_.size(); }
  std::size_t Capacity() const { return capacity_; }
  // i = 0 is the oldest item.
  const T& At(std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  std::vector<T> Snapshot() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); i++) out.push_back(At(i));
    return out;
  }
  // Empties the buffer and gives its storage back.
  void Clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  std::size_t capacity_;
  std::vector<T> items_;  // grows to capacity_, then items_[head_] is the oldest
  std::size_t head_ = 0;
};

// Ring of items of type T. Add, Snapshot, Clear, SetEnabled and Subscribe may be called from any
// task. Subscribers run on the task that called Add, after the ring's lock is released, so they
// may take their own locks; items added at the same moment by two tasks can reach a subscriber in
// an order other than that of the ring.
template <typename T>
class Ring {
 public:
  using Subscriber = std::function<void(const T&)>;

  explicit Ring(std::size_t size) : state_(std::make_shared<State>(size)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Records `item` unless the ring is switched off. An Add racing with SetEnabled(false) may
  // still store its item.
  void Add(T item) const { AddTo(*state_, std::move(item)); }

  // Copies of the held items, oldest first; an empty ring gives an empty list.
  std::vector<T> Snapshot() const {
    std::lock_guard lock(state_->mu);
    return state_->items.Snapshot();
  }

  // Drops every item and its storage; the switch and the subscribers stay.
  void Clear() const {
    std::lock_guard lock(state_->mu);
    state_->items.Clear();
  }

  bool Enabled() const { return state_->enabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) const { state_->enabled.store(on, std::memory_order_relaxed); }

  // Files `fn` and returns its remover. The remover may be called twice and may outlive the
  // ring. A subscriber removed while an Add is calling out may still receive that one item.
  std::function<void()> Subscribe(Subscriber fn) const { return state_->subs.Add(std::move(fn)); }

  // The bound form of Add, e.g. the traffic sink handed to destinations.
  std::function<void(T)> AddFn() const {
    return [state = state_](T item) { Ring<T>::AddTo(*state, std::move(item)); };
  }

 private:
  struct State {
    explicit State(std::size_t size) : items(size) {}
    std::mutex mu;
    CircularBuffer<T> items;  // guarded by mu
    std::atomic<bool> enabled{true};
    base::Listeners<const T&> subs;
  };

  static void AddTo(State& s, T item);

  std::shared_ptr<State> state_;
};

template <typename T>
void Ring<T>::AddTo(State& s, T item) {
  if (!s.enabled.load(std::memory_order_relaxed)) return;
  typename base::Listeners<const T&>::Snapshot subs;
  {
    std::lock_guard lock(s.mu);
    subs = s.subs.Current();
    if (subs.Empty()) {
      s.items.Push(std::move(item));
      return;
    }
    s.items.Push(item);
  }
  subs.Notify(item);
}

}  // namespace tarveloquin::diag
