// One-shot timers on one task of their own, driven by a base::Clock (a FakeClock in tests).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/task.hpp"

namespace tarveloquin::routing {

class Timers {
 public:
  using Id = std::uint64_t;

  explicit Timers(base::Clock& clock, base::Task::ReportFn report = {});
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` on the timer task once `d` has passed on the clock. Callbacks run in the order of
  // their times, with no lock held.
  Id After(base::Duration d, std::function<void()> fn);
  // Forgets a timer that has not fired; harmless for one that has fired or is unknown.
  void Cancel(Id id);
  // Waits until no callback runs, unless called from a callback (then returns at once).
  void Quiesce();
  // Stops the task and drops every pending timer. May be called twice.
  void Stop();

  // For tests: waits (real time, up to `timeout`) until the task sleeps with nothing due at the
  // clock's present reading and has seen every timer added so far.
  bool WaitIdle(base::Duration timeout = std::chrono::seconds(10));

 private:
  void Run(const base::Context& ctx);

  base::Clock& clock_;
  base::Signal wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<base::Instant, Id>, std::function<void()>> due_;  // guarded by mu_
  std::unordered_map<Id, base::Instant> at_;                           // guarded by mu_
  Id next_ = 1;                                                        // guarded by mu_
  std::uint64_t gen_ = 0;      // changes of the table; guarded by mu_
  std::uint64_t seenGen_ = 0;  // the change the sleeping task has seen; guarded by mu_
  bool sleeping_ = false;      // guarded by mu_
  bool running_ = false;       // a callback runs; guarded by mu_
  std::thread::id runner_;     // the task's thread; guarded by mu_
  std::optional<base::Task> task_;
};

}  // namespace tarveloquin::routing
