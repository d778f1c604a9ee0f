// Cost of one polled value on its way in: the driver's emit into a started engine (the run's tag
// look-up, ingest, the tag store, its four listeners: router, calculator, alarm engine, trend
// recorder), with one route of every tag to a destination that discards what it gets. An
// unchanged value stops at the router's decision; a changed one is built into its message and
// handed to the delivery worker. The value is filled as a poller fills it (a UUID-sized tag
// identifier, one register word), inside the timed loop. The baseline, measured in the same run,
// stores the same values in a map behind one mutex and nothing more. Each run also reports the
// heap allocations per value of the emitting task ("allocs"), a figure the machine's load does not
// change.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/registry.hpp"
#include "allocations.hpp"
#include "engine/engine.hpp"
#include "ratios.hpp"
#include "sources/registry.hpp"
#include "support/value_path.hpp"

namespace tarveloquin::engine {
namespace {

constexpr int kIngestTags = 1000;

std::vector<std::string> IngestTagIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < kIngestTags; ++i) {
    ids.push_back("3f2a9c1e-4b7d-4e0a-9c1f-" + std::to_string(100000000000 + i));  // UUID-sized
  }
  return ids;
}

// A started engine over one device of 1 000 tags, routed to a discarding destination.
class IngestRig {
 public:
  IngestRig()
      : dir_(std::filesystem::temp_directory_path() /
             ("engine-ingest-bench-" + std::to_string(::getpid()))),
        holder_(std::make_shared<testing::HeldEmit>()),
        destination_(adapter::ReplaceForTest(testing::DiscardKind("bench-discard"))),
        driver_(testing::HoldingDriverEntry(holder_, "bench-held")),
        ids_(IngestTagIds()) {
    std::filesystem::create_directories(dir_);
    engine_ = std::make_unique<Engine>(
        dir_, std::make_shared<diag::Logger>(std::filesystem::path(), false),
        [](std::string_view, std::string_view) { return std::string(); }, Deps{});
    project::Project p = project::New("bench");
    project::Device d;
    d.id = "3f2a9c1e-4b7d-4e0a-9c1f-000000000001";
    d.name = "Press";
    d.protocol = "bench-held";
    d.enabled = true;
    p.devices.push_back(d);
    for (const std::string& id : ids_) {
      project::Tag t;
      t.tagId = id;
      t.name = "T" + id.substr(id.size() - 4);
      t.enabled = true;
      t.dataType = "uint16";
      t.source.deviceId = d.id;
      p.tags.push_back(t);
    }
    testing::RouteEveryTag(p, "bench-discard");
    p.routes.back().topic = "plant/{device}/{tag}";
    if (!engine_->Start(p, 1)) std::abort();
    emit_ = holder_->Emit();
  }
  ~IngestRig() {
    engine_->Stop();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }
  IngestRig(const IngestRig&) = delete;
  IngestRig& operator=(const IngestRig&) = delete;

  const std::vector<std::string>& Ids() const { return ids_; }
  const sources::Emit& Emit() const { return emit_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<testing::HeldEmit> holder_;
  base::Registry<adapter::Registration>::Replacement destination_;
  sources::TestEntry driver_;
  std::vector<std::string> ids_;
  std::unique_ptr<Engine> engine_;
  sources::Emit emit_;
};

// A register reading as the Modbus poller fills it.
tags::Value PolledReading(const std::string& id, std::uint16_t word, base::Time at) {
  tags::Value v;
  v.tagId = id;
  v.sourceTimestamp = at;
  v.gatewayTimestamp = at;
  v.responseMs = 0.4;
  v.raw.assign(1, word);
  v.quality = tags::Quality(tags::kGood);
  v.value = static_cast<double>(word);
  return v;
}

// Each thread emits values for its own share of the tags, as one poller per device does.
void Ingest(benchmark::State& state, bool changing) {
  static IngestRig* rig = nullptr;
  static const std::vector<std::string> ids = IngestTagIds();
  if (state.thread_index() == 0) {
    rig = new IngestRig();
    const base::Time at = base::SystemClock().Now();
    for (const std::string& id : rig->Ids()) rig->Emit()(PolledReading(id, 1, at));
  }
  // The rig is only read inside the timed loop, which every thread enters together.
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto share = ids.size() / threads;
  const std::size_t first = static_cast<std::size_t>(state.thread_index()) * share;
  std::size_t i = 0;
  std::uint16_t word = 1;
  const base::Time at = base::SystemClock().Now();
  const std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    if (changing && i == 0) ++word;  // every tag changes once per pass over the share
    rig->Emit()(PolledReading(ids[first + i], word, at));
    i = i + 1 == share ? 0 : i + 1;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete rig;
    rig = nullptr;
  }
}

void BM_IngestUnchanged(benchmark::State& state) { Ingest(state, false); }
BENCHMARK(BM_IngestUnchanged)->Threads(1)->Threads(4)->UseRealTime();

void BM_IngestChanged(benchmark::State& state) { Ingest(state, true); }
BENCHMARK(BM_IngestChanged)->Threads(1)->Threads(4)->UseRealTime();

// The baseline: the same values moved into a map behind one mutex.
void BM_BaselineMapStore(benchmark::State& state) {
  static std::mutex* mu = nullptr;
  static std::unordered_map<std::string, tags::Value>* values = nullptr;
  static std::vector<std::string> ids = IngestTagIds();
  if (state.thread_index() == 0) {
    mu = new std::mutex;
    values = new std::unordered_map<std::string, tags::Value>;
    for (const std::string& id : ids) (*values)[id] = tags::Value{.tagId = id};
  }
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto share = ids.size() / threads;
  const std::size_t first = static_cast<std::size_t>(state.thread_index()) * share;
  std::size_t i = 0;
  const base::Time at = base::SystemClock().Now();
  const std::uint64_t start = bench::Allocations();
  for (auto _ : state) {
    tags::Value v = PolledReading(ids[first + i], 1, at);
    {
      std::lock_guard lock(*mu);
      (*values)[v.tagId] = std::move(v);
    }
    i = i + 1 == share ? 0 : i + 1;
  }
  bench::ReportAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete values;
    delete mu;
  }
}
BENCHMARK(BM_BaselineMapStore)->Threads(1)->Threads(4)->UseRealTime();

// Prints the ratio of each run's time per value against the baseline's.
void PrintRatios(const bench::TimesReporter& runs) {
  for (const char* threads : {"threads:1", "threads:4"}) {
    auto base = runs.Time(std::string("BM_BaselineMapStore/real_time/") + threads);
    if (!base) continue;
    for (const char* name : {"BM_IngestUnchanged", "BM_IngestChanged"}) {
      auto ours = runs.Time(std::string(name) + "/real_time/" + threads);
      if (!ours) continue;
      std::printf("%s (%s): %.0f ns per value, baseline %.0f ns, ratio %.2f\n", name, threads,
                  *ours, *base, *ours / *base);
    }
  }
  for (const auto& [name, allocs] : runs.Allocations()) {
    std::printf("%s: %.2f allocations per value\n", name.c_str(), allocs);
  }
}

}  // namespace
}  // namespace tarveloquin::engine

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::engine::PrintRatios);
}
