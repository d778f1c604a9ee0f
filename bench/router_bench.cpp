// Cost of one stored value through the router: OnValue offers it to N routes (1, 10, 100) that
// all select its tag and publish every change, and each route builds a single-value message and
// hands it to the delivery worker of one destination that discards what it gets. The baseline,
// measured in the same run, builds and encodes the same N payloads directly, without the router.
// Each run also reports the heap allocations per value made by the storing task ("allocs"), a
// figure the machine's load does not change, and the messages the worker had to drop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocations.hpp"
#include "base/json.hpp"
#include "ratios.hpp"
#include "routing/router.hpp"
#include "support/value_path.hpp"

namespace tarveloquin::routing {
namespace {

tags::Value Reading(const project::Project& p, double x) {
  tags::Value v;
  v.tagId = p.tags[0].tagId;
  v.value = x;
  v.quality = tags::kGood;
  v.sourceTimestamp = base::Time::FromUnix(1767225600);
  v.gatewayTimestamp = base::Time::FromUnix(1767225600);
  return v;
}

void OnValueThroughRoutes(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  const bool task = state.range(1) != 0;
  project::Project p = testing::OneTagProject(routes);
  Delivery worker("broker", std::make_unique<testing::DiscardDestination>(), nullptr, "", 0,
                  diag::LogFn{});
  // Without its task the worker keeps the first 2000 messages and drops the rest at once: what
  // is left is the router's own cost, without waking another thread for every message.
  if (task) worker.Start(base::Context());
  tags::Value stored = Reading(p, 0);
  Router router(p, Deliveries{{"broker", &worker}},
                [&](std::string_view) -> std::optional<tags::Value> { return stored; }, {});
  router.Start();

  double x = 0;
  tags::Value v = Reading(p, x);
  std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    v.value = x;  // every value changes, so every route publishes it
    router.OnValue(v);
    x += 0.5;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()) * routes,
                                                  benchmark::Counter::kIsRate);
  router.Stop();
  if (task) {
    worker.Stop();
    state.counters["dropped"] = static_cast<double>(worker.Stats().dropped);
  }
}
BENCHMARK(OnValueThroughRoutes)
    ->ArgsProduct({{1, 10, 100}, {1, 0}})
    ->ArgNames({"routes", "workerTask"})
    ->UseRealTime();

// The baseline: the N payloads of a value built and encoded directly.
void BaselinePayloads(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  project::Project p = testing::OneTagProject(1);
  double x = 0;
  tags::Value v = Reading(p, x);
  std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    v.value = x;
    for (int i = 0; i < routes; ++i) {
      auto bytes = Encode(SinglePayload(p.devices[0].name, p.tags[0], v));
      benchmark::DoNotOptimize(bytes);
    }
    x += 0.5;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselinePayloads)->ArgName("routes")->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The time per value of every run against the baseline's.
void PrintRatios(const bench::TimesReporter& runs) {
  for (const char* n : {"1", "10", "100"}) {
    auto base = runs.Time(std::string("BaselinePayloads/routes:") + n + "/real_time");
    for (const char* task : {"1", "0"}) {
      const std::string name =
          std::string("OnValueThroughRoutes/routes:") + n + "/workerTask:" + task + "/real_time";
      auto ours = runs.Time(name);
      if (!ours || !base) continue;
      std::printf(
          "OnValue through %s routes (worker task %s): %.0f ns (%.0f values/s), %.1f "
          "allocations per value; baseline %.0f ns, ratio %.2f\n",
          n, task[0] == '1' ? "running" : "not started", *ours, 1e9 / *ours,
          runs.Allocations().at(name), *base, *ours / *base);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::routing

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::routing::PrintRatios);
}
