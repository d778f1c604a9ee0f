// Cancellation and deadlines for work that may block: a Context carries a stop token, an
// optional deadline (on the steady clock) and the request identifier of the request it serves.
// Contexts are cheap to copy; a copy stops when the original does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::base {

// A point on the real steady clock: the type of every Context deadline. Readings of a
// base::Clock are Instants, a type of their own, so the two cannot be mixed up.
using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  Context() = default;  // never stops, no deadline
  static Context Background() { return Context(); }
  // A context that stops when `token` is stopped (a jthread's token, say).
  static Context FromToken(std::stop_token token);

  // True once the context was stopped or its deadline passed.
  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done, nothing before.
  std::optional<Error> Err() const;

  const std::stop_token& Token() const { return token_; }
  std::optional<SteadyTime> Deadline() const { return deadline_; }
  const std::string& RequestId() const;

  // Derived contexts: the earlier of both deadlines holds.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration d) const {
    return WithDeadline(std::chrono::steady_clock::now() + d);
  }
  Context WithRequestId(std::string id) const;

 private:
  friend class CancelSource;
  std::stop_token token_;
  std::optional<SteadyTime> deadline_;
  std::shared_ptr<const std::string> requestId_;
  std::shared_ptr<void> link_;  // keeps the parent-to-child stop link alive
};

// The deadline of one exchange: the earlier of now + timeout and the context's own deadline, so
// an exchange never outlasts the caller that asked for it.
SteadyTime DeadlineOf(const Context& ctx, Duration timeout);

// Owner of a cancellable context derived from a parent: Cancel() stops the context and every
// context derived from it; stopping the parent does the same.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  const Context& Get() const { return ctx_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Context ctx_;
};

// A wake-up that can end a sleep early (a buffered signal of one: a Notify before the sleep
// makes the next sleep return at once).
class Signal {
 public:
  void Notify();
  // Takes a pending notification, if any.
  bool Take();

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool notified_ = false;
};

}  // namespace tarveloquin::base
