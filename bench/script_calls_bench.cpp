// The price of counting a script's calls: a script that makes many small calls (a loop of three
// million calls and a recursive Fibonacci of 25) as written, its functions counting their depth,
// beside the same functions made with the Function constructor, which the count leaves alone.
#include <benchmark/benchmark.h>

#include "protocols/sequence/script_engine.hpp"

namespace seq = tarveloquin::protocols::sequence;

namespace {

constexpr char kCounted[] =
    "function add(a, b) { return a + b; }\n"
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
    "let s = 0;\nfor (let i = 0; i < 3e6; i++) s = add(s, i) % 1000;\n"
    "return s + fib(25);";
constexpr char kUncounted[] =
    "const add = new Function('a', 'b', 'return a + b;');\n"
    "globalThis.fib = new Function('n', 'return n < 2 ? n : fib(n - 1) + fib(n - 2);');\n"
    "let s = 0;\nfor (let i = 0; i < 3e6; i++) s = add(s, i) % 1000;\n"
    "return s + fib(25);";

void Run(benchmark::State& state, const char* code) {
  auto prog = seq::CompileScript(code);
  if (!prog) {
    state.SkipWithError(prog.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    seq::ScriptRealm realm(tarveloquin::base::SystemClock());
    auto got = realm.Run(**prog);
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}

void BM_CountedCalls(benchmark::State& state) { Run(state, kCounted); }
BENCHMARK(BM_CountedCalls)->Unit(benchmark::kMillisecond);

void BM_UncountedCalls(benchmark::State& state) { Run(state, kUncounted); }
BENCHMARK(BM_UncountedCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
