// Heap allocations a routed value costs the task that stored it. A program of its own: it
// replaces the global operator new to count, which the other routing tests need not carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "routing/router.hpp"
#include "support/counting_new.hpp"

namespace tarveloquin::routing {
namespace {

class AllocCountSink : public adapter::Destination {
 public:
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message&) override { return {}; }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
};

// One device, one tag, one on-change route with the default topic to one destination.
project::Project OneRouteProject() {
  project::Project p;
  p.name = "Plant";
  project::Device d;
  d.id = "3f2a9c1e-4b7d-4e0a-9c1f-000000000001";
  d.name = "Press 2";
  p.devices = {d};
  project::Tag t;
  t.tagId = "3f2a9c1e-4b7d-4e0a-9c1f-100000000001";
  t.name = "Temperature";
  t.enabled = true;
  t.source.deviceId = d.id;
  t.unit = "degC";
  p.tags = {t};
  project::Route r;
  r.id = "route-1";
  r.name = "to the broker";
  r.enabled = true;
  r.destinationId = "broker";
  r.selector.all = true;
  r.publishMode = "on-change";
  r.periodMs = 10000;
  r.heartbeatMs = 60000;
  r.deadband.type = "none";
  r.payloadMode = "individual";
  p.routes = {r};
  return p;
}

TEST(RoutedValueAllocations, AtMostFourWithOneRoute) {
  project::Project p = OneRouteProject();
  // Not started: once its memory queue is full the worker drops what it is handed at once, so
  // what is counted is the router's own cost.
  Delivery worker("broker", std::make_unique<AllocCountSink>(), nullptr, "", 0, diag::LogFn{});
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

}  // namespace
}  // namespace tarveloquin::routing
