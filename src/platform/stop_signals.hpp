// The stop signals of a program run in a terminal (Ctrl+C, a terminate request, a closed
// terminal), turned into a context that a command waits on.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <thread>

#include "base/context.hpp"

namespace tarveloquin::platform {

// Blocks `signals` in the constructing thread, and so in every thread it starts afterwards, and
// starts one thread that takes them with sigwait. The first one stops `Stopped()`; later ones are
// taken and ignored, so they neither end the process nor cut a shutdown short. A SIGHUP that the
// process was started ignoring (as `nohup` starts it) stays ignored: Linux keeps a blocked signal
// pending even when it is ignored, so waiting for it would let a closed terminal stop the run.
// Destruction ends the thread and puts the constructing thread's earlier mask back. Construct it
// before any other thread exists, or those threads may still take the signals themselves.
class StopSignals {
 public:
  explicit StopSignals(std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Done once the first of the signals has arrived.
  const base::Context& Stopped() const { return cancel_.Get(); }

 private:
  void Wait();

  sigset_t set_{};
  sigset_t old_{};
  int wake_ = 0;  // a signal of the set, sent to the thread to end it
  std::atomic<bool> done_{false};
  base::CancelSource cancel_;
  std::thread thread_;
};

}  // namespace tarveloquin::platform
