#include "routing/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tarveloquin::routing {
namespace {

using std::chrono::milliseconds;

TEST(TimersTest, FireInTimeOrderAndCallbacksMayUseTheTimers) {
  base::FakeClock clock;
  Timers timers(clock);
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    fired.push_back(n);
  };
  Timers::Id cancelled = timers.After(milliseconds(30), [&] { record(99); });
  timers.After(milliseconds(20), [&] { record(2); });
  timers.After(milliseconds(10), [&] {
    record(1);
    // No lock is held while a callback runs: it can cancel and add timers.
    timers.Cancel(cancelled);
    timers.After(milliseconds(5), [&] { record(3); });  // due at 15, before 2
  });
  ASSERT_TRUE(timers.WaitIdle());
  clock.Advance(milliseconds(10));
  ASSERT_TRUE(timers.WaitIdle());
  clock.Advance(milliseconds(30));
  ASSERT_TRUE(timers.WaitIdle());
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 3, 2}));
}

TEST(TimersTest, StopEndsTheSleepingTaskAndDropsPendingTimers) {
  base::FakeClock clock;
  std::atomic<bool> ran{false};
  {
    Timers timers(clock);
    timers.After(std::chrono::hours(5), [&] { ran = true; });
    ASSERT_TRUE(timers.WaitIdle());
    timers.Stop();  // returns although nothing is due for hours
    timers.Stop();
    clock.Advance(std::chrono::hours(6));
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarveloquin::routing
