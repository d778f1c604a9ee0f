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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapter/registry.hpp"
#include "engine/engine.hpp"
#include "sources/registry.hpp"

// Heap allocations made by the calling thread. The replaced operators hand out and take back
// malloc's memory; g++ cannot see that every new below goes with this delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local std::uint64_t tAllocations = 0;

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

class DiscardingDestination : public adapter::Destination {
 public:
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    benchmark::DoNotOptimize(m.payload.size());
    return {};
  }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
};

// Keeps the emit function the engine hands the driver.
struct EmitHolder {
  std::mutex mu;
  sources::Emit emit;
};

class HoldingDriver : public sources::Driver {
 public:
  explicit HoldingDriver(std::shared_ptr<EmitHolder> holder) : holder_(std::move(holder)) {}
  void Close() override {}
  void Start(const base::Context&, sources::Emit emit) override {
    std::lock_guard lock(holder_->mu);
    holder_->emit = std::move(emit);
  }
  std::vector<device::Status> Status() override { return {}; }

 private:
  std::shared_ptr<EmitHolder> holder_;
};

// A started engine over one device of 1 000 tags, routed to a discarding destination.
class IngestRig {
 public:
  IngestRig()
      : dir_(std::filesystem::temp_directory_path() /
             ("engine-ingest-bench-" + std::to_string(::getpid()))),
        holder_(std::make_shared<EmitHolder>()),
        destination_(adapter::ReplaceForTest(DiscardKind())),
        driver_(
            [holder = holder_](
                const project::Project&, const std::vector<project::Device>&,
                const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
              return std::make_unique<HoldingDriver>(holder);
            },
            sources::Addressing::kText, {"bench-held"}),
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
    project::Destination out;
    out.id = "o1";
    out.name = "Discard";
    out.type = "bench-discard";
    out.enabled = true;
    out.config = base::Json::object();
    p.destinations.push_back(out);
    project::Route r;
    r.id = "r1";
    r.name = "All";
    r.enabled = true;
    r.destinationId = "o1";
    r.selector.all = true;
    r.publishMode = "on-change";
    r.payloadMode = "individual";
    r.topic = "plant/{device}/{tag}";
    p.routes.push_back(r);
    if (!engine_->Start(p, 1)) std::abort();
    std::lock_guard lock(holder_->mu);
    emit_ = holder_->emit;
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
  static adapter::Registration DiscardKind() {
    adapter::Registration r;
    r.descriptor.name = "bench-discard";
    r.descriptor.model = "message";
    r.factory = [](const base::Json&,
                   const adapter::Deps&) -> base::Result<std::unique_ptr<adapter::Destination>> {
      return std::make_unique<DiscardingDestination>();
    };
    return r;
  }

  std::filesystem::path dir_;
  std::shared_ptr<EmitHolder> holder_;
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

void ReportIngestAllocations(benchmark::State& state, std::uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(tAllocations - start) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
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
  const std::uint64_t start = tAllocations;
  for (auto _ : state) {
    if (changing && i == 0) ++word;  // every tag changes once per pass over the share
    rig->Emit()(PolledReading(ids[first + i], word, at));
    i = i + 1 == share ? 0 : i + 1;
  }
  ReportIngestAllocations(state, start);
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
  const std::uint64_t start = tAllocations;
  for (auto _ : state) {
    tags::Value v = PolledReading(ids[first + i], 1, at);
    {
      std::lock_guard lock(*mu);
      (*values)[v.tagId] = std::move(v);
    }
    i = i + 1 == share ? 0 : i + 1;
  }
  ReportIngestAllocations(state, start);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete values;
    delete mu;
  }
}
BENCHMARK(BM_BaselineMapStore)->Threads(1)->Threads(4)->UseRealTime();

// Prints the ratio of each run's time per value against the baseline's.
class IngestRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        if (auto allocs = run.counters.find("allocs"); allocs != run.counters.end()) {
          allocations_[run.run_name.str()] = allocs->second.value;
        }
      }
    }
  }
  void PrintRatios() const {
    for (const char* threads : {"threads:1", "threads:4"}) {
      auto base = times_.find(std::string("BM_BaselineMapStore/real_time/") + threads);
      if (base == times_.end()) continue;
      for (const char* name : {"BM_IngestUnchanged", "BM_IngestChanged"}) {
        auto ours = times_.find(std::string(name) + "/real_time/" + threads);
        if (ours == times_.end()) continue;
        std::printf("%s (%s): %.0f ns per value, baseline %.0f ns, ratio %.2f\n", name, threads,
                    ours->second, base->second, ours->second / base->second);
      }
    }
    for (const auto& [name, allocs] : allocations_) {
      std::printf("%s: %.2f allocations per value\n", name.c_str(), allocs);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> allocations_;
};

}  // namespace
}  // namespace tarveloquin::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarveloquin::engine::IngestRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
