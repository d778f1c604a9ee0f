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
#include <map>
#include <string>

#include "base/json.hpp"
#include "routing/router.hpp"

// Heap allocations made by the calling thread. The replaced operators hand out and take back
// malloc's memory; g++ cannot see that every new below goes with this delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local std::uint64_t tAllocations = 0;

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarveloquin::routing {
namespace {

class Discard : public adapter::Destination {
 public:
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    benchmark::DoNotOptimize(m.topic.size());
    return {};
  }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
};

project::Project MakeProject(int routes) {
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
  for (int i = 0; i < routes; ++i) {
    project::Route r;
    r.id = "route-" + std::to_string(i);
    r.name = r.id;
    r.enabled = true;
    r.destinationId = "broker";
    r.selector.all = true;
    r.publishMode = "on-change";
    r.periodMs = 10000;
    r.heartbeatMs = 60000;
    r.deadband.type = "none";
    r.payloadMode = "individual";
    p.routes.push_back(r);
  }
  return p;
}

tags::Value Reading(const project::Project& p, double x) {
  tags::Value v;
  v.tagId = p.tags[0].tagId;
  v.value = x;
  v.quality = tags::kGood;
  v.sourceTimestamp = base::Time::FromUnix(1767225600);
  v.gatewayTimestamp = base::Time::FromUnix(1767225600);
  return v;
}

void ReportAllocations(benchmark::State& state, std::uint64_t start) {
  state.counters["allocs"] =
      static_cast<double>(tAllocations - start) / static_cast<double>(state.iterations());
}

void OnValueThroughRoutes(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  const bool task = state.range(1) != 0;
  project::Project p = MakeProject(routes);
  Delivery worker("broker", std::make_unique<Discard>(), nullptr, "", 0, diag::LogFn{});
  // Without its task the worker keeps the first 2000 messages and drops the rest at once: what
  // is left is the router's own cost, without waking another thread for every message.
  if (task) worker.Start(base::Context());
  tags::Value stored = Reading(p, 0);
  Router router(p, Deliveries{{"broker", &worker}},
                [&](std::string_view) -> std::optional<tags::Value> { return stored; }, {});
  router.Start();

  double x = 0;
  tags::Value v = Reading(p, x);
  std::uint64_t start = tAllocations;
  for (auto _ : state) {
    v.value = x;  // every value changes, so every route publishes it
    router.OnValue(v);
    x += 0.5;
  }
  ReportAllocations(state, start);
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
  project::Project p = MakeProject(1);
  double x = 0;
  tags::Value v = Reading(p, x);
  std::uint64_t start = tAllocations;
  for (auto _ : state) {
    v.value = x;
    for (int i = 0; i < routes; ++i) {
      auto bytes = Encode(SinglePayload(p.devices[0].name, p.tags[0], v));
      benchmark::DoNotOptimize(bytes);
    }
    x += 0.5;
  }
  ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselinePayloads)->ArgName("routes")->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Collects the time per value of every run, to print the ratio against the baseline at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        if (auto a = run.counters.find("allocs"); a != run.counters.end()) {
          allocations_[run.run_name.str()] = a->second.value;
        }
      }
    }
  }
  void PrintRatios() const {
    for (const char* n : {"1", "10", "100"}) {
      auto base = times_.find(std::string("BaselinePayloads/routes:") + n + "/real_time");
      for (const char* task : {"1", "0"}) {
        auto ours = times_.find(std::string("OnValueThroughRoutes/routes:") + n +
                                "/workerTask:" + task + "/real_time");
        if (ours == times_.end() || base == times_.end()) continue;
        std::printf(
            "OnValue through %s routes (worker task %s): %.0f ns (%.0f values/s), %.1f "
            "allocations per value; baseline %.0f ns, ratio %.2f\n",
            n, task[0] == '1' ? "running" : "not started", ours->second, 1e9 / ours->second,
            allocations_.at(ours->first), base->second, ours->second / base->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> allocations_;
};

}  // namespace
}  // namespace tarveloquin::routing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarveloquin::routing::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
