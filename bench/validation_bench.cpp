// Validation of a project whose calculated tags form a deep diamond: every layer reads both tags of
// the layer below, so the number of paths from the top doubles with each layer. The baseline is a
// project of the same number of calculated tags that each read one constant, measured in the same
// run: the ratio shows what the shared dependencies cost.
#include <benchmark/benchmark.h>

#include <string>

#include "validation/validate.hpp"

namespace {

using tarveloquin::project::Project;
using tarveloquin::project::Tag;

Tag Calculated(std::string id, std::string name, std::string expression) {
  Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.expression = std::move(expression);
  return t;
}

Project Diamond(int layers) {
  Project p;
  p.id = "p";
  p.name = "Plant";
  p.tags.push_back(Calculated("a0", "A0", "1"));
  p.tags.push_back(Calculated("b0", "B0", "2"));
  for (int k = 1; k <= layers; ++k) {
    std::string below = "A" + std::to_string(k - 1) + " + B" + std::to_string(k - 1);
    p.tags.push_back(Calculated("a" + std::to_string(k), "A" + std::to_string(k), below));
    p.tags.push_back(Calculated("b" + std::to_string(k), "B" + std::to_string(k), below + " * 2"));
  }
  return p;
}

Project Flat(int layers) {
  Project p;
  p.id = "p";
  p.name = "Plant";
  for (int k = 0; k <= layers; ++k) {
    p.tags.push_back(Calculated("a" + std::to_string(k), "A" + std::to_string(k), "1 + 2"));
    p.tags.push_back(Calculated("b" + std::to_string(k), "B" + std::to_string(k), "1 + 2 * 2"));
  }
  return p;
}

void ValidateDiamond(benchmark::State& state) {
  Project p = Diamond(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

void ValidateFlatBaseline(benchmark::State& state) {
  Project p = Flat(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

BENCHMARK(ValidateDiamond)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(ValidateFlatBaseline)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
