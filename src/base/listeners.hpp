// The callbacks a producer calls with each of its events: a store's listeners, a ring's or the
// logger's subscribers. One list, so every producer keeps the same contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tarveloquin::base {

// Removes one callback. Calling it again, from inside a callback, or after its list is gone does
// nothing.
using Remover = std::function<void()>;

// A copy-on-write list of callbacks taking `Args...`. Every operation may be called from any task.
//
// - Notify calls the callbacks on the task that called it, one after another in the order they
//   were added, and holds no lock while they run: a callback may add or remove callbacks and call
//   back into its producer. Notify on several tasks at once calls a callback concurrently, so a
//   callback must be safe for concurrent calls.
// - Notify works on the list as it was when it began (or when the producer took Current()): a
//   callback added meanwhile first sees the next event, and one removed meanwhile may still
//   receive this one after its remover returned. A callback therefore keeps what it uses alive
//   itself (share it rather than point at a caller's stack).
// - A removed callback is destroyed outside the list's lock, when the last Notify that may still
//   call it ends, so its captures may use the producer when they are destroyed.
// - An empty function is not added; its remover does nothing.
template <typename... Args>
class Listeners {
 public:
  using Fn = std::function<void(Args...)>;

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const Fn> fn;
  };
  using List = std::shared_ptr<const std::vector<Entry>>;

 public:
  // The callbacks registered at one moment. Cheap to copy: one shared reference.
  class Snapshot {
   public:
    Snapshot() = default;
    bool Empty() const { return list_ == nullptr || list_->empty(); }
    // Calls each callback with the same arguments.
    void Notify(Args... args) const {
      if (list_ == nullptr) return;
      for (const Entry& entry : *list_) (*entry.fn)(args...);
    }

   private:
    friend class Listeners;
    explicit Snapshot(List list) : list_(std::move(list)) {}
    List list_;
  };

  Listeners() : core_(std::make_shared<Core>()) {}
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Registers `fn`; it first sees the next Notify (or Current) that starts after this returns.
  Remover Add(Fn fn) {
    if (!fn) return [] {};
    auto shared = std::make_shared<const Fn>(std::move(fn));
    std::uint64_t id;
    List previous;  // released after the lock
    {
      std::lock_guard lock(core_->mu);
      id = core_->nextId++;
      auto next = core_->list ? std::make_shared<std::vector<Entry>>(*core_->list)
                              : std::make_shared<std::vector<Entry>>();
      next->push_back(Entry{id, std::move(shared)});
      previous = std::exchange(core_->list, std::move(next));
    }
    return [weak = std::weak_ptr<Core>(core_), id] {
      if (std::shared_ptr<Core> core = weak.lock()) core->Remove(id);
    };
  }

  // The callbacks registered now. A producer whose events must be ordered with its own state takes
  // this under its own lock (this list's lock is only ever taken last) and calls Notify on it
  // after releasing that lock.
  Snapshot Current() const {
    // Producers on many tasks take this with every event: a shared lock lets them pass each other
    // without waiting; only Add and Remove take it alone.
    std::shared_lock lock(core_->mu);
    return Snapshot(core_->list);
  }

  // Current().Notify(args...).
  void Notify(Args... args) const { Current().Notify(args...); }

  std::size_t Size() const {
    std::shared_lock lock(core_->mu);
    return core_->list ? core_->list->size() : 0;
  }

 private:
  // What removers reach through a weak reference, so a remover may outlive the list.
  struct Core {
    std::shared_mutex mu;
    List list;                 // guarded by mu; replaced, never changed in place
    std::uint64_t nextId = 0;  // guarded by mu

    void Remove(std::uint64_t id) {
      List previous;  // the removed callback may be destroyed with it, after the lock
      std::lock_guard lock(mu);
      if (!list) return;
      auto next = std::make_shared<std::vector<Entry>>();
      next->reserve(list->size());
      for (const Entry& entry : *list) {
        if (entry.id != id) next->push_back(entry);
      }
      if (next->size() == list->size()) return;  // already removed
      previous = std::exchange(list, std::move(next));
    }
  };

  const std::shared_ptr<Core> core_;
};

}  // namespace tarveloquin::base
