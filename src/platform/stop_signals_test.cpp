#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

// Whether `sig` is blocked in the calling thread.
bool Blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// Runs in a child of its own (the signals go to the whole process, and a test program may hold
// threads that do not block them): the first signal stops the context, later ones of the set are
// absorbed, and the mask comes back at the end. Exit 0 means every check held.
void FirstSignalStopsLaterOnesAbsorbed() {
  {
    StopSignals signals({SIGINT, SIGTERM});
    if (signals.Stopped().Done()) std::_Exit(10);
    ::kill(::getpid(), SIGINT);
    if (!testing::WaitUntil([&] { return signals.Stopped().Done(); })) std::_Exit(11);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    // Still here: the later ones went to the waiting thread.
    usleep(50000);
    if (!Blocked(SIGINT)) std::_Exit(12);
  }
  if (Blocked(SIGINT) || Blocked(SIGTERM)) std::_Exit(13);
  std::_Exit(0);
}

TEST(StopSignalsTest, FirstSignalStopsLaterOnesAreAbsorbed) {
  EXPECT_EXIT(FirstSignalStopsLaterOnesAbsorbed(), ::testing::ExitedWithCode(0), "");
}

// A SIGHUP the process started ignoring is not waited for, so it neither stops the run nor
// stays pending; a terminate request still does.
void IgnoredHangUpStaysIgnored() {
  ::signal(SIGHUP, SIG_IGN);
  {
    StopSignals signals({SIGINT, SIGTERM, SIGHUP});
    if (Blocked(SIGHUP)) std::_Exit(20);
    ::kill(::getpid(), SIGHUP);
    usleep(50000);
    if (signals.Stopped().Done()) std::_Exit(21);
    ::kill(::getpid(), SIGTERM);
    if (!testing::WaitUntil([&] { return signals.Stopped().Done(); })) std::_Exit(22);
  }
  std::_Exit(0);
}

TEST(StopSignalsTest, AHangUpIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(IgnoredHangUpStaysIgnored(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarveloquin::platform
