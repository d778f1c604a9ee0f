// Throughput of the disk buffer with records of 200 bytes: Push, and Peek with Ack, each against a
// baseline measured in the same run (one bare write(2) of the same record to an appended file, one
// bare pread(2) of it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratios.hpp"
#include "storeforward/queue.hpp"

namespace tarveloquin::storeforward {
namespace {

namespace fs = std::filesystem;

const std::string kData(200, 'r');
constexpr std::int64_t kRecord = 212;

fs::path FreshFolder() {
  char tmpl[] = "/tmp/tv-sf-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// Appends into a queue with the default limits (50 MiB, drop-oldest): once the buffer is full,
// every Push also pays for deleting the oldest segment now and then, as a buffer of a destination
// that stays down does.
void BM_Push(benchmark::State& state) {
  fs::path dir = FreshFolder();
  auto q = Queue::Open(dir, {});
  base::Time t = base::SystemClock().Now();
  for (auto _ : state) {
    if (!(*q)->Push(kData, t)) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRecord);
  q->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_Push)->UseRealTime();

void BM_BaselineWrite(benchmark::State& state) {
  fs::path dir = FreshFolder();
  std::string record(kRecord, 'r');
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::int64_t written = 0;
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != kRecord) state.SkipWithError("write failed");
    if ((written += kRecord) >= 52'428'800) {  // stay within the same 50 MiB
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
      written = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_BaselineWrite)->UseRealTime();

// Replays a backlog: Peek and Ack of records written before (refilled, untimed, when drained).
void BM_PeekAck(benchmark::State& state) {
  fs::path dir = FreshFolder();
  auto q = Queue::Open(dir, {});
  base::Time t = base::SystemClock().Now();
  auto refill = [&] {
    for (int i = 0; i < 100'000; ++i) (void)(*q)->Push(kData, t);
  };
  refill();
  for (auto _ : state) {
    auto r = (*q)->Peek();
    if (!r) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
      r = (*q)->Peek();
    }
    benchmark::DoNotOptimize(r);
    (*q)->Ack();
  }
  state.SetItemsProcessed(state.iterations());
  q->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PeekAck)->UseRealTime();

void BM_BaselineRead(benchmark::State& state) {
  fs::path dir = FreshFolder();
  std::string record(kRecord, 'r');
  int fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  constexpr std::int64_t kRecords = 100'000;
  for (std::int64_t i = 0; i < kRecords; ++i) {
    if (::write(fd, record.data(), record.size()) != kRecord) std::abort();
  }
  std::int64_t i = 0;
  std::string buf(kRecord, '\0');
  for (auto _ : state) {
    if (::pread(fd, buf.data(), buf.size(), (i++ % kRecords) * kRecord) != kRecord) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_BaselineRead)->UseRealTime();

void PrintRatio(const bench::TimesReporter& runs, const char* what, const std::string& ours,
                const std::string& base) {
  auto o = runs.Time(ours);
  auto b = runs.Time(base);
  if (!o || !b) return;
  std::printf("%s of a 200-byte record: %.0f ns (%.0f records/s), baseline %.0f ns, ratio %.2f\n",
              what, *o, 1e9 / *o, *b, *o / *b);
}

void PrintRatios(const bench::TimesReporter& runs) {
  PrintRatio(runs, "Push", "BM_Push/real_time", "BM_BaselineWrite/real_time");
  PrintRatio(runs, "Peek+Ack", "BM_PeekAck/real_time", "BM_BaselineRead/real_time");
}

}  // namespace
}  // namespace tarveloquin::storeforward

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv, tarveloquin::storeforward::PrintRatios);
}
