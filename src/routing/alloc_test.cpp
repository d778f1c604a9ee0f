// Heap allocations a routed value costs the task that stored it. A program of its own: it
// replaces the global operator new to count, which the other routing tests need not carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "routing/router.hpp"
#include "support/counting_new.hpp"
#include "support/testsupport.hpp"
#include "support/value_path.hpp"

namespace tarveloquin::routing {
namespace {

TEST(RoutedValueAllocations, AtMostFourWithOneRoute) {
  project::Project p = testing::OneTagProject(1);
  // Not started: once its memory queue is full the worker drops what it is handed at once, so
  // what is counted is the router's own cost.
  Delivery worker("broker", std::make_unique<testing::DiscardDestination>(), nullptr, "", 0,
                  diag::LogFn{});
  Router router(p, Deliveries{{"broker", &worker}}, {}, {});
  router.Start();

  tags::Value v;
  v.tagId = p.tags[0].tagId;
  v.quality = tags::kGood;
  v.sourceTimestamp = base::Time::FromUnix(1'767'225'600);
  v.gatewayTimestamp = v.sourceTimestamp;
  double x = 0;
  for (std::size_t i = 0; i < kMemoryQueueSize; ++i) {
    v.value = x += 0.5;  // every value changes, so every one is published
    router.OnValue(v);
  }
  ASSERT_EQ(worker.Pending(), kMemoryQueueSize);

  constexpr int kValues = 1000;
  const std::uint64_t before = tarveloquin::testing::tAllocations;
  for (int i = 0; i < kValues; ++i) {
    v.value = x += 0.5;
    router.OnValue(v);
  }
  const double perValue =
      static_cast<double>(tarveloquin::testing::tAllocations - before) / kValues;
  std::printf("allocations per routed value: %.2f\n", perValue);
  RecordProperty("allocations_per_value", std::to_string(perValue));
  EXPECT_EQ(router.Stats().at("route-1").published, kMemoryQueueSize + kValues);
  EXPECT_LE(perValue, 4.0);
  router.Stop();
}

// Once a burst of 100,000 messages has drained, the worker holds nothing more than before it: the
// memory queue's storage from its fullest moment goes too.
TEST(DeliveryMemory, ADrainedBurstLeavesNothingHeld) {
  constexpr std::size_t kBurst = 100000;
  Delivery worker("broker", std::make_unique<testing::DiscardDestination>(), nullptr, "", 0,
                  diag::LogFn{}, base::SystemClock(), MemoryQueueSizeFor(kBurst));
  adapter::Message m{.routeId = "route-1",
                     .topic = "plant/line-1/press/temperature",
                     .payload = R"({"value":21.5,"quality":"GOOD"})",
                     .contentType = "application/json"};
  const std::int64_t before = tarveloquin::testing::gLiveBytes.load();
  for (std::size_t i = 0; i < kBurst; ++i) worker.Enqueue(m);
  const std::int64_t burst = tarveloquin::testing::gLiveBytes.load() - before;
  base::CancelSource run;
  worker.Start(run.Get());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return worker.Stats().sent == kBurst; }));
  // The worker gives it back once it finds nothing more to do.
  const bool returned = tarveloquin::testing::WaitUntil(
      [&] { return tarveloquin::testing::gLiveBytes.load() - before < 64 * 1024; });
  const std::int64_t left = tarveloquin::testing::gLiveBytes.load() - before;
  std::printf("held during the burst: %lld bytes, after it drained: %lld bytes\n",
              static_cast<long long>(burst), static_cast<long long>(left));
  EXPECT_TRUE(returned) << left << " bytes still held of " << burst;
  worker.Stop();
}

}  // namespace
}  // namespace tarveloquin::routing
