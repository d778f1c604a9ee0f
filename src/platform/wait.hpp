// The one way this program blocks on a descriptor: until it is ready, a deadline passes or a
// context stops. A stop reaches a waiting thread through the waiter's eventfd, written from the
// stop callback, so no descriptor is ever closed under a waiting thread to wake it.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::platform {

// What ended a wait.
enum class WaitEnd : std::uint8_t {
  kReady,     // the descriptor is ready for the events asked for, or has an error or hang-up to
              // report (the next call on it tells which): `revents` says what poll saw
  kDeadline,  // the deadline given to Wait passed
  kStopped,   // the context was stopped, or its own deadline came first and passed: ctx.Err()
              // says which
  kFailed,    // poll itself failed: `errnum`
};

struct WaitResult {
  WaitEnd end = WaitEnd::kReady;
  short revents = 0;  // kReady: the events poll reported on the descriptor
  int errnum = 0;     // kFailed: poll's errno

  bool Ready() const { return end == WaitEnd::kReady; }
};

// No deadline of the caller's own: only the descriptor or the context ends the wait.
inline constexpr base::SteadyTime kNoWaitDeadline = base::SteadyTime::max();

// Owns the wake-up eventfd of one descriptor's waits (a socket's, say). Used by one thread at a
// time, like the descriptor it waits on, save that two waits may run at once under the same
// context (a connection's reader and writer): a stop ends both. Close may be called twice, but
// never during a wait.
//
// A Waiter that is not open (default-constructed, or Open failed) still waits, but a stop is
// then only noticed when the wait ends for another reason: it is for contexts that never stop.
class Waiter {
 public:
  Waiter() = default;
  ~Waiter() { Close(); }
  Waiter(Waiter&& other) noexcept;
  Waiter& operator=(Waiter&& other) noexcept;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // A waiter with its eventfd.
  static base::Result<Waiter> Open();
  bool IsOpen() const { return wakeFd_ >= 0; }

  // Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline` passes, or ctx stops
  // or its own deadline passes. A context already done ends the wait before anything else; a
  // descriptor ready at once ends it without sleeping. Makes one poll call unless a signal or a
  // wake-up left over from an earlier, stopped wait interrupts it. `fd` may be -1: the wait then
  // ends only by deadline or stop.
  WaitResult Wait(const base::Context& ctx, int fd, short events,
                  base::SteadyTime deadline = kNoWaitDeadline) const;

  void Close();

 private:
  explicit Waiter(int wakeFd) : wakeFd_(wakeFd) {}

  int wakeFd_ = -1;  // eventfd written when the waiting context stops
};

// The error for a wait that ended with WaitEnd::kStopped: the context's own (kCanceled or
// kDeadlineExceeded).
base::Error StoppedError(const base::Context& ctx);

}  // namespace tarveloquin::platform
