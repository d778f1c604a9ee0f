// The clock every waiting, backing-off, expiring or scheduled piece of code takes, so tests drive
// time with FakeClock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>

#include "base/context.hpp"
#include "base/time.hpp"

namespace tarveloquin::base {

enum class Wake { kElapsed, kStopped, kSignalled };

// The time base of Clock::Steady readings. It is not std::chrono::steady_clock, whose time points
// are the deadlines of Contexts: a reading of a (fake) Clock can never be compared with, or
// subtracted from, a real deadline. It has no now(): readings come from a Clock.
struct ClockTicks {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ClockTicks>;
  static constexpr bool is_steady = true;  // NOLINT: the name the standard clocks have
};
// A reading of Clock::Steady; only the difference of two readings of one clock means anything.
using Instant = ClockTicks::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, in the local zone.
  virtual Time Now() const = 0;
  // A monotonic reading for measuring intervals.
  virtual Instant Steady() const = 0;
  // Blocks until `d` has passed on this clock, `ctx` stops (or its real deadline passes), or
  // `signal` is notified (its notification is then taken). A non-positive `d` returns at once
  // with kElapsed unless ctx has already stopped. This is the one way to wait for time: there is
  // no free sleep beside it.
  virtual Wake Sleep(const Context& ctx, Duration d, Signal* signal = nullptr) = 0;
  // Like Sleep, until the clock reads `t` or later.
  virtual Wake SleepUntil(const Context& ctx, Time t, Signal* signal = nullptr) {
    return Sleep(ctx, t.Sub(Now()), signal);
  }
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake as Advance/Set pass their wake time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'767'225'600, 0,
                                                 Time::Zone::kLocal));  // 2026-01-01

  Time Now() const override;
  Instant Steady() const override;
  Wake Sleep(const Context& ctx, Duration d, Signal* signal = nullptr) override;
  // Wakes when the fake time reaches `t`, however the time moved between the caller reading it
  // and going to sleep.
  Wake SleepUntil(const Context& ctx, Time t, Signal* signal = nullptr) override;

  void Advance(Duration d);
  void Set(Time t);
  // Number of threads asleep in Sleep right now (not one just woken, though still in Sleep).
  std::size_t Sleepers() const;
  // Waits (in real time, up to `timeout`) until at least `n` threads sleep on this clock.
  bool WaitForSleepers(std::size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
  };
  void WakeAll();
  Wake SleepUntilOffset(const Context& ctx, std::int64_t wakeAt, Signal* signal);

  std::atomic<std::int64_t> nowNs_;  // offset from start_
  Time start_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any sleepersChanged_;
  std::set<Waiter*> waiters_;  // guarded by mu_
};

}  // namespace tarveloquin::base
