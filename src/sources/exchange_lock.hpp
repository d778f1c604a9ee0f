// The lock over the exchanges on one connection. Unlike a plain mutex, a caller waits for it only
// as long as its context lets it: a write queued behind a read that hangs on a dead device gives
// up at its own deadline, and a stop ends the wait at once. The generic poller holds one per
// connection; a protocol client that is also used on its own (tests, tools) keeps one as well.
#pragma once

#include <chrono>
#include <condition_variable>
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
  // Takes the lock; false, without it, when ctx ended first.
  bool Lock(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    auto free = [this] { return !busy_; };
    std::stop_token token = ctx.Token();
    bool got = ctx.Deadline() ? freed_.wait_until(lock, token, *ctx.Deadline(), free)
                              : freed_.wait(lock, token, free);
    if (!got) return false;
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
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  bool busy_ = false;                            // guarded by mu_
  std::chrono::steady_clock::time_point taken_;  // guarded by mu_; when busy_ was last set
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
