// The console output of a benchmark program, and each run's real time per iteration kept by run
// name (the median where runs are repeated; in nanoseconds whatever the unit shown) with its
// "allocs" counter, for the lines a program prints at the end: ratios against the baseline
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarveloquin::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median (reported after the single runs) is the figure kept.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.str()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        if (auto allocs = run.counters.find("allocs"); allocs != run.counters.end()) {
          allocations_[run.run_name.str()] = allocs->second.value;
        }
      }
    }
  }

  // The time per iteration in nanoseconds of the run named `name`, if it ran.
  std::optional<double> Time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  // The "allocs" counter of every run that reports one, by run name.
  const std::map<std::string, double>& Allocations() const { return allocations_; }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> allocations_;
};

// The body of a benchmark program's main: runs the benchmarks the command line selects, then
// `summary` with what they measured.
inline int RunBenchmarks(int argc, char** argv,
                         const std::function<void(const TimesReporter&)>& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarveloquin::bench
