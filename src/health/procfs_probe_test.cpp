// The real figures, compared with what procfs and the system's own tools say at the same moment.
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "health/sampler.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::health {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::uint64_t ProcStatusThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoull(line.substr(8));
  }
  return 0;
}

TEST(ProcfsProbe, ThreadsFollowTheProcess) {
  auto probe = NewSystemProbe();
  EXPECT_EQ(static_cast<std::uint64_t>(probe->Threads()), ProcStatusThreads());
  int before = probe->Threads();
  std::latch release(1);
  std::vector<std::jthread> extra;
  for (int i = 0; i < 3; i++) extra.emplace_back([&] { release.wait(); });
  // A sanitiser may add a helper thread of its own on the first thread start.
  EXPECT_GE(probe->Threads(), before + 3);
  EXPECT_EQ(static_cast<std::uint64_t>(probe->Threads()), ProcStatusThreads());
  release.count_down();
}

TEST(ProcfsProbe, AgreesWithSystemTools) {
  auto probe = NewSystemProbe();

  auto getconf = testing::RunProcess({"getconf", "_NPROCESSORS_ONLN"});
  ASSERT_EQ(getconf.status, 0);
  EXPECT_EQ(probe->LogicalProcessors(), std::stoi(getconf.out));

  // free -b: "Mem:  total used free shared buff/cache available".
  auto free = testing::RunProcess({"free", "-b"});
  ASSERT_EQ(free.status, 0) << free.err;
  auto memLine = free.out.substr(free.out.find("Mem:"));
  auto mem = Words(memLine.substr(0, memLine.find('\n')));
  ASSERT_GE(mem.size(), 7u) << free.out;
  auto host = probe->ReadHostMemory();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->total, std::stoull(mem[1]));
  EXPECT_LE(host->available, host->total);

  testing::TempDir dir;
  auto df = testing::RunProcess({"df", "-B1", "--output=size,avail", dir.Path().string()});
  ASSERT_EQ(df.status, 0) << df.err;
  auto cols = Words(df.out);
  ASSERT_EQ(cols.size(), 4u) << df.out;  // two headings, two numbers
  DiskSpace disk = probe->ReadDisk(dir.Path());
  EXPECT_EQ(disk.total, std::stoull(cols[2]));
  // Other tests write to the same volume meanwhile.
  EXPECT_NEAR(static_cast<double>(disk.available), std::stod(cols[3]), 256e6);

  EXPECT_EQ(probe->ReadDisk(dir.Path() / "missing").total, 0u);
  EXPECT_EQ(probe->ReadDisk("").available, 0u);
}

TEST(ProcfsProbe, ProcessAndMachineTimesMatchProcStat) {
  auto probe = NewSystemProbe();
  // Spend processor time until the kernel's own process clock shows 150 ms, so both figures are
  // well above a clock tick however busy the machine is.
  auto cpuClock = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return base::seconds(ts.tv_sec) + base::nanoseconds(ts.tv_nsec);
  };
  volatile std::uint64_t spin = 0;
  while (cpuClock() < 150ms) spin = spin + 1;

  base::Duration ours = probe->ProcessTime();
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  auto fields = Words(line.substr(line.rfind(')') + 2));
  // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  double procSeconds = (std::stod(fields[11]) + std::stod(fields[12])) * tick;
  EXPECT_GE(ours, 140ms);  // getrusage may lag the process clock by a tick
  EXPECT_NEAR(std::chrono::duration<double>(ours).count(), procSeconds, 0.05);

  auto host = probe->ReadHostTimes();
  ASSERT_TRUE(host);
  EXPECT_GT(host->total, host->idle);
  std::ifstream all("/proc/stat");
  std::getline(all, line);
  auto cpu = Words(line);
  ASSERT_GE(cpu.size(), 9u);
  std::uint64_t sum = 0;
  for (int i = 1; i <= 8; i++) sum += std::stoull(cpu[i]);
  EXPECT_LE(host->total, sum);
  // Read a moment later: at most a few ticks per processor apart.
  EXPECT_LT(sum - host->total, 50u * static_cast<std::uint64_t>(probe->LogicalProcessors()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitiser's allocator replaces malloc
#else
constexpr bool kOwnAllocator = true;
#endif

TEST(ProcfsProbe, AllocatorFigures) {
  auto probe = NewSystemProbe();
  ProcessMemory before = probe->ReadProcessMemory();
  EXPECT_LE(before.live, before.obtained);
  if (!kOwnAllocator) GTEST_SKIP() << "malloc statistics are not glibc's under a sanitiser";
  auto block = std::make_unique<char[]>(64'000'000);
  block[0] = 1;
  ProcessMemory after = probe->ReadProcessMemory();
  EXPECT_GE(after.live, before.live + 64'000'000);
  EXPECT_GE(after.obtained, before.obtained + 64'000'000);
}

TEST(Sampler, RealReading) {
  testing::TempDir dir;
  Sampler s(dir.Path());
  Resources r = s.Sample();
  EXPECT_EQ(r.cpuPercent, 0);  // within 0.5 s of creation
  EXPECT_TRUE(r.hostKnown);
  EXPECT_GT(r.hostMemTotalMb, 0);
  EXPECT_GT(r.diskTotalMb, 0);
  EXPECT_GE(r.threads, 1);
  EXPECT_EQ(r.os, "linux");
  EXPECT_TRUE(r.startedAt.ends_with("Z"));

  Sampler nowhere(dir.Path() / "missing");
  Resources n = nowhere.Sample();
  EXPECT_EQ(n.diskFreeMb, 0);
  EXPECT_EQ(n.diskTotalMb, 0);
  EXPECT_EQ(n.diskUsedPercent, 0);
}

}  // namespace
}  // namespace tarveloquin::health
