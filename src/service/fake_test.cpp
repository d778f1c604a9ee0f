#include "service/fake.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarveloquin::service {
namespace {

// The management API's routes, the updater and the applier call one manager from several tasks.
TEST(FakeManagerTest, CallsFromSeveralTasks) {
  FakeManager fake;
  ASSERT_TRUE(fake.Control("install", {.dataDir = "/d"}));
  constexpr int kThreads = 8, kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; i++) {
        EXPECT_TRUE(fake.Control("stop", {}));
        EXPECT_TRUE(fake.Query().installed);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.Get().actions.size(), 1u + kThreads * kCalls);
}

}  // namespace
}  // namespace tarveloquin::service
