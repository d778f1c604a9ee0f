#include "sources/exchange_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarveloquin::sources {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A poller that reads tag after tag, taking the lock for each read and asking again at once,
// never keeps out a write asked for meanwhile: the write gets in after the read under way.
TEST(ExchangeLockTest, AWriteGetsInBetweenBackToBackReads) {
  ExchangeLock io;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::jthread poller([&] {
    while (!stop) {
      ExchangeGuard read(io);
      std::this_thread::sleep_for(5ms);
      ++reads;
    }
  });
  while (reads < 3) std::this_thread::sleep_for(1ms);

  int most = 0;
  for (int write = 0; write < 50; ++write) {
    const int before = reads;
    ExchangeGuard guard(io, base::Context().WithTimeout(2s));
    ASSERT_TRUE(guard.Held()) << "write " << write << " waited out its time";
    most = std::max(most, reads - before);
  }
  // The read under way when the write asked (and one more that may have started between the
  // count and the ask), never a run of them.
  EXPECT_LE(most, 2);
  stop = true;
}

// Callers are served in the order they asked; one that gives up on the way keeps nobody behind
// it waiting.
TEST(ExchangeLockTest, WaitersAreServedInOrderAndOneGivingUpLeavesTheLine) {
  ExchangeLock io;
  io.Lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  std::atomic<bool> gaveUp{false};
  // Each joins the line in turn.
  auto join = [&](int who, base::Context ctx) {
    waiters.emplace_back([&, who, ctx] {
      ExchangeGuard guard(io, ctx);
      if (!guard.Held()) {
        gaveUp = true;
        return;
      }
      std::lock_guard lock(mu);
      order.push_back(who);
    });
    std::this_thread::sleep_for(30ms);
  };
  join(1, base::Context());
  join(2, base::Context().WithTimeout(60ms));  // gives up while the lock is held
  join(3, base::Context());
  join(4, base::Context());
  while (!gaveUp) std::this_thread::sleep_for(1ms);
  io.Unlock();
  waiters.clear();  // joins them
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(io.HeldFor());

  // A stopped caller gives up at once, and the lock is still free for the next.
  base::CancelSource stopped;
  stopped.Cancel();
  io.Lock();
  std::jthread([&] { EXPECT_FALSE(ExchangeGuard(io, stopped.Get()).Held()); }).join();
  io.Unlock();
  EXPECT_TRUE(ExchangeGuard(io, base::Context().WithTimeout(1s)).Held());
}

}  // namespace
}  // namespace tarveloquin::sources
