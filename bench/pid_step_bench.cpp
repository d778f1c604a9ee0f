// Cost of one PID step: the full automatic path (P, I with its limit test, filtered derivative,
// rate limit, back-calculation) against the manual path, which only clamps, measured in the same
// run. Each run also reports the heap allocations per step ("allocs"), which must be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "protocols/pid/controller.hpp"

// Heap allocations made by the calling thread. The replaced operators hand out and take back
// malloc's memory; g++ cannot see that every new below goes with this delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local std::uint64_t tPidAllocations = 0;

void* operator new(std::size_t n) {
  ++tPidAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarveloquin::protocols::pid {
namespace {

Params Tuning() {
  return {.kp = 1.5,
          .ti = 20,
          .td = 2,
          .cvMin = 0,
          .cvMax = 100,
          .rateLimit = 50,
          .derivFilter = 8,
          .pvMin = 0,
          .pvMax = 200};
}

void Run(benchmark::State& state, bool manual) {
  Controller ctl = Controller::New(Tuning(), 40);
  Inputs in{.pv = 48, .sp = 50, .manual = manual, .manualCv = 42};
  double pv = 48;
  std::uint64_t before = tPidAllocations;
  for (auto _ : state) {
    // A slowly moving PV keeps every term busy.
    pv += 0.001;
    if (pv > 52) pv = 48;
    in.pv = pv;
    Output out = ctl.Step(in, 0.1);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(tPidAllocations - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_StepAutomatic(benchmark::State& state) { Run(state, false); }
void BM_StepManualBaseline(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_StepAutomatic);
BENCHMARK(BM_StepManualBaseline);

}  // namespace
}  // namespace tarveloquin::protocols::pid

BENCHMARK_MAIN();
