// One script run as a run makes it (fresh realm, the compiled program instantiated, the watchdog
// started and stopped) beside the bare evaluation of the same program in one realm kept open.
// The ratio is the price of the fresh realm and the watchdog per run. BM_RunStartUp is a whole
// run of `return 1` as the runner makes it: fresh realm, program, host globals, watchdog and the
// state export.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/script_run.hpp"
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
    if (!got) {
      state.SkipWithError(("the run failed: " + got.error().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_FreshRealm)->Unit(benchmark::kMicrosecond);

// A host that is never called by `return 1`.
class IdleHost final : public seq::ScriptHost {
 public:
  void Log(std::string_view) override {}
  tarveloquin::base::Clock& Clock() override { return tarveloquin::base::SystemClock(); }
  tarveloquin::base::Result<Peeked> Peek(std::string_view) override { return Peeked{}; }
  void Progress(std::string_view) override {}
  tarveloquin::base::Status Publish(std::string_view, const tarveloquin::tags::AnyValue&) override {
    return {};
  }
  bool Sleep(tarveloquin::base::Duration) override { return true; }
  tarveloquin::base::Status Write(std::string_view, const tarveloquin::tags::AnyValue&) override {
    return {};
  }
  bool Wrote() const override { return false; }
};

void BM_RunStartUp(benchmark::State& state) {
  static seq::ProgramPtr prog = *seq::CompileScript("return 1");
  IdleHost host;
  const seq::ScriptRun run{.host = &host, .limit = std::chrono::minutes(1)};
  const tarveloquin::base::Context ctx;
  for (auto _ : state) {
    seq::ScriptResult got = seq::RunScript(ctx, *prog, run);
    if (got.message != "1") {
      state.SkipWithError(("the run did not return 1: " + got.outcome + " " + got.message).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RunStartUp)->Unit(benchmark::kMicrosecond);

// The same run as the gateway makes it: handed to the thread's script engine process (started
// before the timing) and answered across its socket.
void BM_RunApart(benchmark::State& state) {
  static seq::ProgramPtr prog = *seq::CompileScript("return 1");
  IdleHost host;
  const seq::ScriptRun run{.host = &host, .limit = std::chrono::minutes(1)};
  const tarveloquin::base::Context ctx;
  (void)seq::RunScriptApart(ctx, *prog, run);
  for (auto _ : state) {
    seq::ScriptResult got = seq::RunScriptApart(ctx, *prog, run);
    if (got.message != "1") {
      state.SkipWithError(("the run did not return 1: " + got.outcome + " " + got.message).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RunApart)->Unit(benchmark::kMicrosecond);

// The small script's run both ways.
void BM_SmallRunHere(benchmark::State& state) {
  IdleHost host;
  const seq::ScriptRun run{.host = &host, .limit = std::chrono::minutes(1)};
  const tarveloquin::base::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(seq::RunScript(ctx, *SmallProgram(), run));
}
BENCHMARK(BM_SmallRunHere)->Unit(benchmark::kMicrosecond);

void BM_SmallRunApart(benchmark::State& state) {
  IdleHost host;
  const seq::ScriptRun run{.host = &host, .limit = std::chrono::minutes(1)};
  const tarveloquin::base::Context ctx;
  (void)seq::RunScriptApart(ctx, *SmallProgram(), run);
  for (auto _ : state) benchmark::DoNotOptimize(seq::RunScriptApart(ctx, *SmallProgram(), run));
}
BENCHMARK(BM_SmallRunApart)->Unit(benchmark::kMicrosecond);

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
