// Lets a port's Close end the receives in progress before it closes what they wait on: each
// receive runs under a context of its own that Close stops, and Close returns once every receive
// has left, so nothing is ever closed under a waiting thread. A receive begun after Close is
// refused.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/context.hpp"

namespace tarveloquin::base {

class ReceiveGate {
 public:
  // One receive through the gate, for the length of its scope.
  class Pass {
   public:
    Pass(ReceiveGate& gate, const Context& ctx) : gate_(gate), cancel_(ctx) {
      std::lock_guard lock(gate_.mu_);
      if (gate_.closed_) return;
      gate_.waiting_.insert(&cancel_);
      entered_ = true;
    }
    ~Pass() { (void)Leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // False when the gate was closed already: the receive must not start.
    bool Entered() const { return entered_; }
    // The caller's context, stopped too by Close.
    const Context& Get() const { return cancel_.Get(); }

    // Leaves the gate, once (later calls repeat the answer and touch the gate no more); true
    // when the gate is closed (Close came while the receive ran, or before it).
    bool Leave() {
      if (!entered_) return closed_;
      entered_ = false;
      std::lock_guard lock(gate_.mu_);
      gate_.waiting_.erase(&cancel_);
      closed_ = gate_.closed_;
      // Notified under the lock: once Close has returned, no pass touches the gate again, so its
      // owner may destroy it.
      gate_.idle_.notify_all();
      return closed_;
    }

   private:
    ReceiveGate& gate_;
    CancelSource cancel_;
    bool entered_ = false;  // this pass's own: read and set by its thread alone
    bool closed_ = true;    // what Leave found (a pass never entered found the gate closed)
  };

  // Stops the receives in progress and waits until they have left. False when the gate was
  // closed before.
  bool Close() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    for (CancelSource* waiting : waiting_) waiting->Cancel();
    idle_.wait(lock, [this] { return waiting_.empty(); });
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;              // guarded by mu_
  std::set<CancelSource*> waiting_;  // guarded by mu_: the receives in progress
};

}  // namespace tarveloquin::base
