#include "service/run.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/task.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::service {

namespace {

// The eventfd the SIGTERM handler wakes; -1 while no run is under way.
std::atomic<int> gTermFd{-1};

// The one eventfd behind gTermFd. It stays open for the life of the process: a handler running
// on another thread may still write to it after a run has put the old SIGTERM handling back, and
// a closed descriptor's number may by then belong to another file.
int TermEventFd() {
  static const int kFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return kFd;
}

void OnTerm(int) {
  int saved = errno;
  if (int fd = gTermFd.load(); fd >= 0) {
    std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

bool UnderServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

base::Result<bool> RunAsService(const std::function<void(const base::Context& stop)>& run) {
  if (!UnderServiceManager()) return false;
  int term = TermEventFd();
  if (term < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  auto waiter = platform::Waiter::Open();
  if (!waiter) return base::Fail(waiter.error());
  int expected = -1;
  if (!gTermFd.compare_exchange_strong(expected, term)) {
    return base::Fail("the service run is already under way");
  }
  // A SIGTERM left over from an earlier run does not stop this one.
  std::uint64_t stale = 0;
  (void)::read(term, &stale, sizeof stale);
  struct sigaction action {
  }, previous{};
  action.sa_handler = OnTerm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, &previous) != 0) {
    int err = errno;
    gTermFd.store(-1);
    return base::Fail(base::ErrnoError("sigaction SIGTERM", err));
  }
  {
    base::CancelSource ended;  // stopped once the body has returned
    base::Task task("service run", [&](const base::Context& ctx) {
      // Also when `run` throws: the task reports that, and the wait below must still end.
      struct Finished {
        base::CancelSource& ended;
        ~Finished() { ended.Cancel(); }
      } finished{ended};
      run(ctx);
    });
    // A SIGTERM (the eventfd turns readable) or the body's own end (the context stops).
    (void)waiter->Wait(ended.Get(), term, POLLIN);
    // Either way the task ends here: a stop request, or a body that has returned already.
    task.Stop();
  }
  ::sigaction(SIGTERM, &previous, nullptr);
  gTermFd.store(-1);
  return true;
}

}  // namespace tarveloquin::service
