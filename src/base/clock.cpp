#include "base/clock.hpp"

namespace tarveloquin::base {

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  Instant Steady() const override {
    return Instant(std::chrono::steady_clock::now().time_since_epoch());
  }
  Wake Sleep(const Context& ctx, Duration d, Signal* signal) override {
    if (ctx.Done()) return Wake::kStopped;
    // A sleep as long as Duration allows (a saturated setting) ends at the clock's last instant
    // instead of wrapping into the past.
    const auto now = std::chrono::steady_clock::now();
    const Duration left = std::chrono::steady_clock::time_point::max() - now;
    auto until = d >= left ? std::chrono::steady_clock::time_point::max()
                           : now + std::max(d, Duration::zero());
    bool cut = false;
    if (auto dl = ctx.Deadline(); dl && *dl < until) {
      until = *dl;
      cut = true;
    }
    // Without a signal the sleep waits on one of its own that nobody notifies.
    Signal own;
    Signal& s = signal != nullptr ? *signal : own;
    std::unique_lock lock(s.mu_);
    std::stop_token token = ctx.Token();
    while (true) {
      if (s.notified_) {
        s.notified_ = false;
        return Wake::kSignalled;
      }
      if (token.stop_requested()) return Wake::kStopped;
      if (std::chrono::steady_clock::now() >= until) return cut ? Wake::kStopped : Wake::kElapsed;
      s.cv_.wait_until(lock, token, until, [&] { return s.notified_; });
    }
  }
};

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

namespace {

// What a fake clock knows of one thread in Sleep. The clock's list holds the address of
// `waiter`, the first member, which is also this record's address.
template <typename W>
struct Sleeping {
  W waiter;
  std::int64_t wakeAt;  // offset of the fake time at which the sleep ends
  const Signal* signal;
  const Context* ctx;
  bool woken = false;  // left its wait and is on its way out of Sleep; guarded by *waiter.mu
};

// Threads asleep among `waiters` at fake offset `now`: neither due, stopped nor signalled
// (`notified` reads a signal's flag under its lock).
template <typename W, typename Notified>
std::size_t CountAsleep(const std::set<W*>& waiters, std::int64_t now, Notified notified) {
  std::size_t n = 0;
  for (W* w : waiters) {
    const auto* s = reinterpret_cast<const Sleeping<W>*>(w);
    if (now >= s->wakeAt || s->ctx->Done()) continue;
    std::lock_guard lock(*w->mu);
    // A sleeper that took its signal has cleared it again before it leaves the list.
    if (s->woken || (s->signal != nullptr && notified(s->signal))) continue;
    n++;
  }
  return n;
}

}  // namespace

FakeClock::FakeClock(Time start) : nowNs_(0), start_(start) {}

Time FakeClock::Now() const { return start_.Add(Duration(nowNs_.load())); }

Instant FakeClock::Steady() const {
  // A day in, so that readings taken before a test moves the clock back stay positive.
  return Instant(std::chrono::hours(24) + Duration(nowNs_.load()));
}

Wake FakeClock::Sleep(const Context& ctx, Duration d, Signal* signal) {
  std::int64_t wakeAt = 0;
  if (__builtin_add_overflow(nowNs_.load(), std::max<std::int64_t>(d.count(), 0), &wakeAt)) {
    wakeAt = Duration::max().count();  // never, rather than in the past
  }
  return SleepUntilOffset(ctx, wakeAt, signal);
}

Wake FakeClock::SleepUntil(const Context& ctx, Time t, Signal* signal) {
  return SleepUntilOffset(ctx, t.Sub(start_).count(), signal);
}

Wake FakeClock::SleepUntilOffset(const Context& ctx, std::int64_t wakeAt, Signal* signal) {
  if (ctx.Done()) return Wake::kStopped;
  std::mutex localMu;
  std::condition_variable_any localCv;
  Sleeping<Waiter> sleeping{
      {signal != nullptr ? &signal->mu_ : &localMu, signal != nullptr ? &signal->cv_ : &localCv},
      wakeAt,
      signal,
      &ctx,
      false};
  Waiter& w = sleeping.waiter;
  {
    std::lock_guard lock(mu_);
    waiters_.insert(&w);
  }
  sleepersChanged_.notify_all();
  Wake result;
  {
    std::unique_lock lock(*w.mu);
    std::stop_token token = ctx.Token();
    auto deadline = ctx.Deadline();
    while (true) {
      if (signal != nullptr && signal->notified_) {
        signal->notified_ = false;
        result = Wake::kSignalled;
        break;
      }
      if (token.stop_requested() || ctx.Done()) {
        result = Wake::kStopped;
        break;
      }
      if (nowNs_.load() >= wakeAt) {
        result = Wake::kElapsed;
        break;
      }
      auto pred = [&] {
        return (signal != nullptr && signal->notified_) || nowNs_.load() >= wakeAt;
      };
      if (deadline) {
        w.cv->wait_until(lock, token, *deadline, pred);
      } else {
        w.cv->wait(lock, token, pred);
      }
    }
    sleeping.woken = true;
  }
  {
    std::lock_guard lock(mu_);
    waiters_.erase(&w);
  }
  sleepersChanged_.notify_all();
  return result;
}

void FakeClock::WakeAll() {
  {
    std::lock_guard lock(mu_);
    for (Waiter* w : waiters_) {
      // Taking the waiter's lock orders this wake-up after its predicate check.
      std::lock_guard wl(*w->mu);
      w->cv->notify_all();
    }
  }
  // A clock set back puts woken waiters to sleep again.
  sleepersChanged_.notify_all();
}

void FakeClock::Advance(Duration d) {
  nowNs_.fetch_add(d.count());
  WakeAll();
}

void FakeClock::Set(Time t) {
  nowNs_.store(t.Sub(start_).count());
  WakeAll();
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return CountAsleep(waiters_, nowNs_.load(), [](const Signal* s) { return s->notified_; });
}

bool FakeClock::WaitForSleepers(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, timeout, [&] {
    return CountAsleep(waiters_, nowNs_.load(), [](const Signal* s) { return s->notified_; }) >= n;
  });
}

}  // namespace tarveloquin::base
