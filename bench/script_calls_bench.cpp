// What a call-heavy script costs: a loop of three million small calls and a recursive Fibonacci of
// 25, with functions declared as written beside the same functions made with the Function
// constructor. The depth guard is the engine's native stack quota, so both cost the same. Beside
// them, a run that allocates much beside the engine's collected heap.
#include <benchmark/benchmark.h>

#include "protocols/sequence/script_engine.hpp"

namespace seq = tarveloquin::protocols::sequence;

namespace {

constexpr char kDeclared[] =
    "function add(a, b) { return a + b; }\n"
    "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
    "let s = 0;\nfor (let i = 0; i < 3e6; i++) s = add(s, i) % 1000;\n"
    "return s + fib(25);";
constexpr char kConstructed[] =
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

// What the counting of the engine's allocations costs: a run that makes and drops strings, arrays
// and typed arrays whose contents the engine allocates beside its collected heap.
constexpr char kAllocating[] =
    "let n = 0;\nfor (let i = 0; i < 20000; i++) {\n"
    "  const s = ('x' + i).repeat(100);\n  const a = new Array(500).fill(i);\n"
    "  const t = new Float64Array(500);\n  n += s.length + a.length + t.length;\n}\nreturn n;";

void BM_DeclaredCalls(benchmark::State& state) { Run(state, kDeclared); }
BENCHMARK(BM_DeclaredCalls)->Unit(benchmark::kMillisecond);

void BM_ConstructedCalls(benchmark::State& state) { Run(state, kConstructed); }
BENCHMARK(BM_ConstructedCalls)->Unit(benchmark::kMillisecond);

void BM_AllocatingRun(benchmark::State& state) { Run(state, kAllocating); }
BENCHMARK(BM_AllocatingRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
