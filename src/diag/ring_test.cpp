#include "diag/ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarveloquin::diag {
namespace {

TEST(RingTest, KeepsTheNewestItemsOldestFirst) {
  Ring<int> ring(3000);
  for (int i = 1; i <= 3001; i++) ring.Add(i);
  std::vector<int> got = ring.Snapshot();
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got.front(), 2);
  EXPECT_EQ(got.back(), 3001);
  for (std::size_t i = 1; i < got.size(); i++) ASSERT_EQ(got[i], got[i - 1] + 1);
}

TEST(RingTest, SwitchedOffStoresNothingAndKeepsWhatItHeld) {
  Ring<std::string> ring(10);
  int calls = 0;
  ring.Subscribe([&](const std::string&) { calls++; });
  ring.Add("kept");
  ring.SetEnabled(false);
  EXPECT_FALSE(ring.Enabled());
  ring.Add("lost");
  ring.AddFn()("lost too");
  EXPECT_EQ(ring.Snapshot(), std::vector<std::string>{"kept"});
  EXPECT_EQ(calls, 1);
  ring.SetEnabled(true);
  EXPECT_EQ(ring.Snapshot(), std::vector<std::string>{"kept"});
  ring.AddFn()("bound");
  EXPECT_EQ(ring.Snapshot(), (std::vector<std::string>{"kept", "bound"}));
  EXPECT_EQ(calls, 2);
}

TEST(RingTest, SnapshotIsACopyAndClearEmpties) {
  Ring<int> ring(2);
  EXPECT_TRUE(ring.Snapshot().empty());
  ring.Add(1);
  std::vector<int> before = ring.Snapshot();
  ring.Add(2);
  ring.Add(3);
  EXPECT_EQ(before, std::vector<int>{1});
  EXPECT_EQ(ring.Snapshot(), (std::vector<int>{2, 3}));
  ring.Clear();
  EXPECT_TRUE(ring.Snapshot().empty());
  ring.Add(4);  // still switched on, still bounded
  ring.Add(5);
  ring.Add(6);
  EXPECT_EQ(ring.Snapshot(), (std::vector<int>{5, 6}));
}

TEST(RingTest, SubscribersRunOutsideTheLockAndRemoveTwice) {
  auto ring = std::make_unique<Ring<int>>(5);
  std::vector<std::size_t> seenSizes;
  // A subscriber that reads the ring back would deadlock if it ran under the ring's lock.
  auto remove = ring->Subscribe([&](const int&) { seenSizes.push_back(ring->Snapshot().size()); });
  ring->Add(1);
  ring->Add(2);
  remove();
  remove();
  ring->Add(3);
  EXPECT_EQ(seenSizes, (std::vector<std::size_t>{1, 2}));
  ring.reset();
  remove();  // the ring is gone; the remover must still be harmless
}

TEST(RingTest, ConcurrentAddsAreAllSeen) {
  Ring<int> ring(100000);
  std::atomic<int> delivered{0};
  ring.Subscribe([&](const int&) { delivered++; });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) ring.Add(t * 1000 + i);
    });
  }
  threads.clear();
  EXPECT_EQ(ring.Snapshot().size(), 4000u);
  EXPECT_EQ(delivered.load(), 4000);
}

// Calls `fn` when destroyed: a subscriber's capture whose clean-up reaches back into the ring.
struct OnDestroy {
  std::function<void()> fn;
  ~OnDestroy() { fn(); }
};

TEST(RingTest, ARemovedSubscriberIsDestroyedOutsideTheLock) {
  Ring<int> ring(4);
  ring.Add(1);
  // The clean-up reads the ring on another task and waits for it with a deadline, so a remover
  // that destroys the subscriber under the ring's lock fails the test instead of hanging it.
  std::future<std::size_t> reader;
  bool readerFinished = false;
  auto probe = std::make_shared<OnDestroy>();
  probe->fn = [&] {
    reader = std::async(std::launch::async, [&ring] { return ring.Snapshot().size(); });
    readerFinished = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  auto remove = ring.Subscribe([probe](const int&) {});
  probe.reset();
  remove();
  EXPECT_TRUE(readerFinished);
  EXPECT_EQ(reader.get(), 1u);
}

}  // namespace
}  // namespace tarveloquin::diag
