// One task that waits for the answers of many links at once: each link's descriptor is watched
// with epoll, and each request in flight has a deadline. A request's owner is called on the
// reactor's task when its descriptor turns readable or its deadline passes, so requests of many
// devices are in flight together without a task blocked on each. Nothing here is Modbus-specific
// beyond where it lives: a watched thing is a descriptor and a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::protocols::modbus {

class Reactor {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the reactor calls back, always on its own task and one call at a time.
  class Watched {
   public:
    virtual ~Watched() = default;
    // Something arrived on the descriptor (or it hung up or failed): read until nothing is left.
    virtual void OnReadable() = 0;
    // The deadline armed with `seq` passed and was not disarmed.
    virtual void OnDeadline(std::uint64_t seq) = 0;
  };

  explicit Reactor(diag::LogFn report) : report_(std::move(report)) {}
  ~Reactor() { Stop(); }
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Starts the task; it ends when `ctx` stops or at Stop.
  base::Status Start(const base::Context& ctx);
  // Ends the task and waits for it; nothing is called back after. What was armed is dropped:
  // its owners learn it from their own owner (a bus from Bus::Forget). Call it from outside the
  // reactor's callbacks. Whatever is watched or armed must outlive the reactor's task.
  void Stop();
  // True between Start and Stop.
  bool Running() const;

  // Watches `fd` for arrivals (edge-triggered: the callee reads until nothing is left) and
  // calls `w` for them until the descriptor is closed. False when the reactor is not running or
  // the descriptor cannot be watched.
  bool Watch(int fd, Watched* w);
  // Calls `w->OnDeadline(seq)` once `at` passes, unless disarmed first. False when not running.
  bool Arm(Watched* w, Time at, std::uint64_t seq);
  void Disarm(Watched* w, Time at, std::uint64_t seq);

 private:
  void Loop(const base::Context& ctx);
  void Wake() const;
  void SetTimerLocked(Time at);  // under mu_

  const diag::LogFn report_;
  int epoll_ = -1;  // set at Start, closed at Stop
  int wake_ = -1;   // eventfd: the stop
  // timerfd, set to the earliest deadline when one is armed earlier than it was set: a deadline
  // wakes no one until it passes. A disarmed deadline leaves it set; its one early wake-up then
  // sets it to the earliest deadline left.
  int timer_ = -1;

  mutable std::mutex mu_;
  bool running_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  using Deadlines = std::set<std::tuple<Time, std::uint64_t, Watched*>>;
  Deadlines deadlines_;                      // guarded by mu_
  std::vector<Deadlines::node_type> spare_;  // guarded by mu_: nodes of disarmed deadlines, reused
  Time timerAt_ = Time::max();               // guarded by mu_: when timer_ fires; max() while unset
  std::unique_ptr<base::Task> task_;
};

}  // namespace tarveloquin::protocols::modbus
