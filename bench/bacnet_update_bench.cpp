// Cost of one tag update reaching the BACnet device's objects, over 10 000 served tags, while a
// second thread reads present values the way the serving task does (shared lock, property
// look-up): back to back (the worst case), or one read per request at 10 000 requests a second;
// against a baseline measured in the same run: a plain table of numbers behind a mutex with the
// back-to-back reader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocols/bacnetdevice/destination.hpp"
#include "tag_infos.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

constexpr int kTags = 10000;

std::vector<adapter::TagInfo> Tags() { return bench::TagInfos(kTags); }

std::vector<std::string> Ids() {
  std::vector<std::string> ids;
  for (const auto& t : Tags()) ids.push_back(t.id);
  return ids;
}

// Runs `read` in a loop on its own thread until the object goes away, pausing `pause` after each
// read (none: back to back).
class Reader {
 public:
  template <typename F>
  explicit Reader(F read, std::chrono::microseconds pause = {})
      : thread_([this, read, pause]() mutable {
          std::size_t i = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            read(i++);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
          reads_ = i;
        }) {}
  ~Reader() { Stop(); }
  // Stops the thread; gives the number of reads it made.
  std::size_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return reads_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::size_t reads_ = 0;
  std::thread thread_;
};

void RunUpdates(benchmark::State& state, std::chrono::microseconds pause) {
  Destination dest(Config{}, {.name = "bench"});
  dest.Configure(Tags());
  const std::vector<std::string> ids = Ids();
  Reader reader(
      [&dest](std::size_t i) {
        Bytes out;
        out.reserve(16);
        std::shared_lock lock(dest.Mutex());
        benchmark::DoNotOptimize(dest.Lookup(ObjectId(kTypeAnalogInput, 1 + i % kTags),
                                             kPropPresentValue, std::nullopt, out));
      },
      pause);
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::size_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[i++ % ids.size()];
    u.value = static_cast<double>(i) * 0.5;
    dest.Update(u);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reader.Stop()), benchmark::Counter::kIsRate);
}

// A reader that never pauses.
void UpdateObjects(benchmark::State& state) { RunUpdates(state, {}); }
BENCHMARK(UpdateObjects)->UseRealTime();

// One read per request, 10 000 requests a second.
void UpdateObjectsServing(benchmark::State& state) {
  RunUpdates(state, std::chrono::microseconds(100));
}
BENCHMARK(UpdateObjectsServing)->UseRealTime();

// The same updates with nobody reading: the cost of Update itself.
void UpdateObjectsUnread(benchmark::State& state) {
  Destination dest(Config{}, {.name = "bench"});
  dest.Configure(Tags());
  const std::vector<std::string> ids = Ids();
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::size_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[i++ % ids.size()];
    u.value = static_cast<double>(i) * 0.5;
    dest.Update(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UpdateObjectsUnread);

void BaselineTable(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, double> table;
  const std::vector<std::string> ids = Ids();
  for (const auto& id : ids) table[id] = 0;
  Reader reader([&](std::size_t i) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(table.find(ids[i % ids.size()])->second);
  });
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::size_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[i++ % ids.size()];
    u.value = static_cast<double>(i) * 0.5;
    std::lock_guard lock(mu);
    table[u.tagId] = u.value.get<double>();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reader.Stop()), benchmark::Counter::kIsRate);
}
BENCHMARK(BaselineTable)->UseRealTime();

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice

BENCHMARK_MAIN();
