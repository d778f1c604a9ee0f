// Cost of storing one tag value and handing it to the engine's four listeners (router,
// calculator, alarm engine, trend recorder), against a baseline measured in the same run: a plain
// map of values behind a mutex that hands each listener its own copy. Each run also reports the
// heap allocations per update of the updating task ("allocs"), a figure the machine's load does
// not change.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "allocations.hpp"
#include "ratios.hpp"
#include "tags/store.hpp"

namespace tarveloquin::tags {
namespace {

constexpr int kTags = 1000;

std::vector<std::string> TagIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < kTags; ++i) {
    ids.push_back("3f2a9c1e-4b7d-4e0a-9c1f-" + std::to_string(100000000000 + i));  // UUID-sized
  }
  return ids;
}

// Listeners that read the value the way real ones do: its number, quality and identifier.
void Consume(const Value& v) {
  if (v.quality.Usable()) {
    auto n = v.Number();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(v.tagId.size());
  }
}

// A register reading: a number, or the text of an "ascii" register.
Value Reading(const std::string& id, double x, bool text = false) {
  Value v{.tagId = id,
          .raw = {0x4148, 0x0000},
          .quality = kGood,
          .sourceTimestamp = base::Time::FromUnix(1767225600)};
  if (text) {
    v.value = std::string("RUNNING");
  } else {
    v.value = x;
  }
  return v;
}

void UpdateFourListeners(benchmark::State& state, bool text) {
  static Store* store = nullptr;
  static std::vector<std::string> ids = TagIds();
  static std::vector<Remover> removers;
  if (state.thread_index() == 0) {
    store = new Store();
    for (int i = 0; i < 4; ++i) removers.push_back(store->Subscribe(Consume));
    for (const std::string& id : ids) store->Update(Reading(id, 0, text));
  }
  // Each driver task fills its own value, as a poller does, and hands it over.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  double x = 0;
  std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    store->Update(Reading(ids[i], x, text));
    i = (i + 1) % ids.size();
    x += 0.5;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    for (Remover& r : removers) r();
    removers.clear();
    delete store;
    store = nullptr;
  }
}

void BM_UpdateFourListeners(benchmark::State& state) { UpdateFourListeners(state, false); }
BENCHMARK(BM_UpdateFourListeners)->Threads(1)->Threads(4)->UseRealTime();

// The same with a text reading, which a JSON value would keep in a separate allocation.
void BM_UpdateTextFourListeners(benchmark::State& state) { UpdateFourListeners(state, true); }
BENCHMARK(BM_UpdateTextFourListeners)->Threads(1)->Threads(4)->UseRealTime();

// The baseline: the straightforward store, copying the value into the table and once more for
// every listener.
class CopyingStore {
 public:
  void Subscribe(std::function<void(const Value&)> fn) {
    listeners_.emplace(next_++, std::move(fn));
  }
  void Update(Value v) {
    if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = base::SystemClock().Now();
    std::vector<std::function<void(const Value&)>> list;
    {
      std::lock_guard lock(mu_);
      values_[v.tagId] = v;
      for (const auto& [id, fn] : listeners_) list.push_back(fn);
    }
    for (const auto& fn : list) {
      Value copy = v;
      fn(copy);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Value> values_;
  std::map<int, std::function<void(const Value&)>> listeners_;
  int next_ = 0;
};

void BM_BaselineCopyingStore(benchmark::State& state) {
  static CopyingStore* store = nullptr;
  static std::vector<std::string> ids = TagIds();
  if (state.thread_index() == 0) {
    store = new CopyingStore();
    for (int i = 0; i < 4; ++i) store->Subscribe(Consume);
    for (const std::string& id : ids) store->Update(Reading(id, 0));
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  double x = 0;
  std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    store->Update(Reading(ids[i], x));
    i = (i + 1) % ids.size();
    x += 0.5;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete store;
    store = nullptr;
  }
}
BENCHMARK(BM_BaselineCopyingStore)->Threads(1)->Threads(4)->UseRealTime();

// The ratio of the time per update against the baseline's.
void PrintRatios(const bench::TimesReporter& runs) {
  for (const char* threads : {"threads:1", "threads:4"}) {
    auto ours = runs.Time(std::string("BM_UpdateFourListeners/real_time/") + threads);
    auto base = runs.Time(std::string("BM_BaselineCopyingStore/real_time/") + threads);
    if (!ours || !base) continue;
    std::printf("Update with four listeners (%s): %.0f ns, baseline %.0f ns, ratio %.2f\n", threads,
                *ours, *base, *ours / *base);
  }
  for (const auto& [name, allocs] : runs.Allocations()) {
    std::printf("%s: %.2f allocations per update\n", name.c_str(), allocs);
  }
}

}  // namespace
}  // namespace tarveloquin::tags

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::tags::PrintRatios);
}
