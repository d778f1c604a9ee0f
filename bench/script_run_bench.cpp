// One script run as a run makes it (fresh realm, the compiled program instantiated, the watchdog
// started and stopped) beside the bare evaluation of the same program in one realm kept open.
// The ratio is the price of the fresh realm and the watchdog per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/watchdog.hpp"

namespace seq = tarveloquin::protocols::sequence;

namespace {

constexpr char kSmallScript[] =
    "let total = 0;\n"
    "for (const x of [1, 2, 3, 4]) total += x * 1.5;\n"
    "return JSON.stringify({total, at: Date.now() > 0});";

seq::ProgramPtr SmallProgram() {
  static seq::ProgramPtr prog = *seq::CompileScript(kSmallScript);
  return prog;
}

void BM_ScriptRun(benchmark::State& state) {
  seq::ProgramPtr prog = SmallProgram();
  for (auto _ : state) {
    seq::ScriptRealm realm(tarveloquin::base::SystemClock());
    auto guard = seq::Watch(realm, {.limit = std::chrono::minutes(1)});
    auto got = realm.Run(*prog);
    guard->Stop();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ScriptRun)->Unit(benchmark::kMicrosecond);

// The same without the watchdog: the realm's share of a run.
void BM_FreshRealm(benchmark::State& state) {
  seq::ProgramPtr prog = SmallProgram();
  for (auto _ : state) {
    seq::ScriptRealm realm(tarveloquin::base::SystemClock());
    auto got = realm.Run(*prog);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_FreshRealm)->Unit(benchmark::kMicrosecond);

void BM_BareEvaluation(benchmark::State& state) {
  seq::ProgramPtr prog = SmallProgram();
  seq::ScriptRealm realm(tarveloquin::base::SystemClock());
  for (auto _ : state) {
    auto got = realm.Run(*prog);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BareEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
