// Cost of evaluating a compiled expression of a calculated tag, against a baseline measured in the
// same run: the same formula written out in C++, reading the same tags through the same table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ratios.hpp"
#include "transform/expr.hpp"

namespace tarveloquin::transform {
namespace {

constexpr std::string_view kFormula =
    "if(Line1.Temp > 80, 1, 0) + round(avg(a, b, c) * 1.8 + 32, 1) - max(a, b) % 7";

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The latest usable values by tag name, as the calculator keeps them.
class Values {
 public:
  Values() {
    values_.emplace("Line1.Temp", 81.5);
    values_.emplace("a", 12.25);
    values_.emplace("b", 19.5);
    values_.emplace("c", 3.0);
  }
  std::optional<double> Get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Bump(double delta) {
    for (auto& [name, v] : values_) v += delta;
  }

 private:
  std::unordered_map<std::string, double, TextHash, std::equal_to<>> values_;
};

void BM_EvalCompiled(benchmark::State& state) {
  Expr expr = *Compile(kFormula);
  Values values;
  auto lookup = [&](std::string_view name) { return values.Get(name); };
  for (auto _ : state) {
    auto result = expr.Eval(lookup);
    benchmark::DoNotOptimize(result);
    values.Bump(0.125);
    if (values.Get("a") > 1e6) values.Bump(-1e6);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalCompiled);

// The formula by hand, with the same look-ups and the same checks.
std::optional<double> HandWritten(const Values& values) {
  auto temp = values.Get("Line1.Temp");
  auto a = values.Get("a");
  auto b = values.Get("b");
  auto c = values.Get("c");
  auto a2 = values.Get("a");
  auto b2 = values.Get("b");
  if (!temp || !a || !b || !c || !a2 || !b2) return std::nullopt;
  double t = *temp > 80 ? 1 : 0;
  double r = std::round(((*a + *b + *c) / 3 * 1.8 + 32) * 10) / 10;
  double m = std::fmax(*a2, *b2);
  double result = t + r - std::fmod(m, 7);
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

void BM_BaselineHandWritten(benchmark::State& state) {
  Values values;
  for (auto _ : state) {
    auto result = HandWritten(values);
    benchmark::DoNotOptimize(result);
    values.Bump(0.125);
    if (values.Get("a") > 1e6) values.Bump(-1e6);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineHandWritten);

// Compiling happens once per project start or validation; measured for reference.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto expr = Compile(kFormula);
    benchmark::DoNotOptimize(expr);
  }
}
BENCHMARK(BM_Compile);

void PrintRatio(const bench::TimesReporter& runs) {
  auto ours = runs.Time("BM_EvalCompiled");
  auto base = runs.Time("BM_BaselineHandWritten");
  if (!ours || !base) return;
  std::printf("Eval of a compiled expression: %.0f ns, hand-written baseline %.0f ns, ratio %.2f\n",
              *ours, *base, *ours / *base);
}

}  // namespace
}  // namespace tarveloquin::transform

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::transform::PrintRatio);
}
