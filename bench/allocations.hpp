// Heap allocations per iteration of a benchmark's task, reported as its "allocs" counter: a figure
// the machine's load does not change. It replaces the global operator new and delete, so exactly
// one file of the program includes it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "support/counting_new.hpp"

namespace tarveloquin::bench {

// The allocations the calling thread has made so far.
inline std::uint64_t Allocations() { return testing::tAllocations; }

// Allocations per iteration of this thread since `start`, averaged over the threads of the run.
inline void ReportAllocations(benchmark::State& state, std::uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(testing::tAllocations - start) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

}  // namespace tarveloquin::bench
