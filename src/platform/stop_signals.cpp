#include "platform/stop_signals.hpp"

#include <pthread.h>

namespace tarveloquin::platform {

namespace {

// Whether the process started with `sig` ignored.
bool StartedIgnoring(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

StopSignals::StopSignals(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int sig : signals) {
    if (sig == SIGHUP && StartedIgnoring(SIGHUP)) continue;
    sigaddset(&set_, sig);
    if (wake_ == 0) wake_ = sig;
  }
  if (wake_ == 0) {
    // Nothing to wait for but the end: a signal of our own wakes the thread then.
    wake_ = SIGUSR2;
    sigaddset(&set_, wake_);
  }
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  // The thread is only a waiter on sigwait, which a stop token cannot wake; it is ended by a
  // signal sent to it.
  thread_ = std::thread([this] { Wait(); });
}

StopSignals::~StopSignals() {
  done_.store(true);
  pthread_kill(thread_.native_handle(), wake_);
  thread_.join();
  // Signals that came while the thread was ending are taken here: given back to their default
  // action on the mask's return, they would end the process after all.
  const timespec now{};
  while (sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void StopSignals::Wait() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (done_.load()) return;
    cancel_.Cancel();
  }
}

}  // namespace tarveloquin::platform
