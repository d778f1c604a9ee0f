// The lock over the exchanges on one connection. Unlike a plain mutex, a caller waits for it only
// as long as its context lets it: a write queued behind a read that hangs on a dead device gives
// up at its own deadline, and a stop ends the wait at once. The generic poller holds one per
// connection; a protocol client that is also used on its own (tests, tools) keeps one as well.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::sources {

class ExchangeLock {
 public:
  // Takes the lock; false, without it, when ctx ended first. Callers get it in the order they
  // asked: a write or a connection test asked for while the poller reads tag after tag gets in
  // after the read under way, not after the round.
  bool Lock(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    waiting_.push_back(ticket);
    auto turn = [&] { return !busy_ && waiting_.front() == ticket; };
    std::stop_token token = ctx.Token();
    bool got = ctx.Deadline() ? freed_.wait_until(lock, token, *ctx.Deadline(), turn)
                              : freed_.wait(lock, token, turn);
    if (!got) {
      // The caller behind may be first now.
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      freed_.notify_all();
      return false;
    }
    waiting_.pop_front();
    busy_ = true;
    taken_ = std::chrono::steady_clock::now();
    return true;
  }
  void Lock() { (void)Lock(base::Context()); }
  // How long the holder has held the lock; none when it is free.
  std::optional<std::chrono::steady_clock::duration> HeldFor() {
    std::lock_guard lock(mu_);
    if (!busy_) return std::nullopt;
    return std::chrono::steady_clock::now() - taken_;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    // Every waiter looks: only the first in line takes it.
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  bool busy_ = false;                            // guarded by mu_
  std::chrono::steady_clock::time_point taken_;  // guarded by mu_; when busy_ was last set
  std::uint64_t next_ = 0;                       // guarded by mu_; the next caller's ticket
  std::deque<std::uint64_t> waiting_;            // guarded by mu_; tickets waiting, in order
};

// Holds an ExchangeLock for a scope: taken unconditionally, or as long as ctx allows (Held()
// tells).
class ExchangeGuard {
 public:
  explicit ExchangeGuard(ExchangeLock& lock) : lock_(lock), held_(true) { lock_.Lock(); }
  ExchangeGuard(ExchangeLock& lock, const base::Context& ctx)
      : lock_(lock), held_(lock_.Lock(ctx)) {}
  ~ExchangeGuard() {
    if (held_) lock_.Unlock();
  }
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;

  bool Held() const { return held_; }

 private:
  ExchangeLock& lock_;
  const bool held_;
};

// Why a wait for an ExchangeLock under ctx gave up, worded "<prefix>: waiting for <what>": the
// context's own error (canceled, deadline exceeded) is the cause, so pollers still tell a time-out
// from a stop; a wait that ended without one is "stopped" of kind kCanceled.
inline base::Error StoppedWaiting(const base::Context& ctx, std::string_view prefix,
                                  std::string_view what = "the connection") {
  base::Error cause = ctx.Err().value_or(base::Error("stopped", &base::kCanceled));
  return base::Wrapf(std::move(cause), "{}: waiting for {}", prefix, what);
}

}  // namespace tarveloquin::sources
