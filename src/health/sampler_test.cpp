#include "health/sampler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/json.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::health {
namespace {

using namespace std::chrono_literals;

// Figures set by the test; the sampler reads them through the probe interface.
struct Figures {
  base::Duration cpu{};
  std::optional<HostTimes> host = HostTimes{0, 0};
  std::optional<HostMemory> memory;
  DiskSpace disk;
  ProcessMemory process;
  int threads = 7;
};

class FakeProbe final : public SystemProbe {
 public:
  explicit FakeProbe(Figures& f) : f_(f) {}
  base::Duration ProcessTime() override { return f_.cpu; }
  std::optional<HostTimes> ReadHostTimes() override { return f_.host; }
  std::optional<HostMemory> ReadHostMemory() override { return f_.memory; }
  DiskSpace ReadDisk(const std::filesystem::path& path) override {
    return path == "/data" ? f_.disk : DiskSpace{};
  }
  ProcessMemory ReadProcessMemory() override { return f_.process; }
  int Threads() override { return f_.threads; }
  int LogicalProcessors() override { return 4; }

 private:
  Figures& f_;
};

class SamplerTest : public ::testing::Test {
 protected:
  Sampler& Make() {
    sampler_ = std::make_unique<Sampler>("/data", clock_, std::make_unique<FakeProbe>(f_));
    return *sampler_;
  }
  base::FakeClock clock_;
  Figures f_;
  std::unique_ptr<Sampler> sampler_;
};

TEST_F(SamplerTest, ProcessorFiguresAtMostEveryHalfSecond) {
  f_.host = HostTimes{100, 1000};
  Sampler& s = Make();

  // Within 0.5 s of creation: nothing worked out yet.
  f_.cpu = 300ms;
  f_.host = HostTimes{150, 1100};
  clock_.Advance(499'999'999ns);
  Resources r = s.Sample();
  EXPECT_EQ(r.cpuPercent, 0);
  EXPECT_EQ(r.hostCpuPercent, 0);
  EXPECT_TRUE(r.hostKnown);

  // At 0.5 s: 300 ms over 0.5 s; the machine spent 50 of 100 units busy.
  clock_.Advance(1ns);
  r = s.Sample();
  EXPECT_EQ(r.cpuPercent, 60);
  EXPECT_EQ(r.hostCpuPercent, 50);

  // 0.1 s later, with other readings: the same figures.
  f_.cpu = 900ms;
  f_.host = HostTimes{150, 1300};
  clock_.Advance(100ms);
  Resources again = s.Sample();
  EXPECT_EQ(again.cpuPercent, 60);
  EXPECT_EQ(again.hostCpuPercent, 50);

  // 1.5 s of processor time over 1 s of wall time (several processors).
  f_.cpu = 300ms + 1500ms;
  clock_.Advance(900ms);
  EXPECT_EQ(s.Sample().cpuPercent, 150);
}

TEST_F(SamplerTest, MachineProcessorPercent) {
  // Each case: the reading at creation, the one 1 s later, and the percentage.
  struct Case {
    const char* name;
    std::optional<HostTimes> before, after;
    double want;
    bool known;
  };
  const Case cases[] = {
      {"quarter busy", HostTimes{300, 1000}, HostTimes{450, 1200}, 25, true},
      {"rounded", HostTimes{0, 0}, HostTimes{2, 3}, 33.3, true},
      {"all busy", HostTimes{0, 1000}, HostTimes{0, 1100}, 100, true},
      // Idle going backwards makes busy grow faster than total: capped.
      {"capped", HostTimes{500, 1000}, HostTimes{100, 1100}, 100, true},
      {"total did not grow", HostTimes{100, 1000}, HostTimes{100, 1000}, 0, true},
      {"busy went down", HostTimes{100, 1000}, HostTimes{300, 1100}, 0, true},
      {"unreadable at creation", std::nullopt, HostTimes{50, 100}, 50, true},
      {"total below idle", HostTimes{100, 1000}, HostTimes{2000, 1100}, 0, false},
      {"unreadable", HostTimes{100, 1000}, std::nullopt, 0, false},
      {"zero total", HostTimes{100, 1000}, HostTimes{0, 0}, 0, false},
  };
  for (const auto& c : cases) {
    f_.host = c.before;
    Sampler& s = Make();
    f_.host = c.after;
    clock_.Advance(1s);
    Resources r = s.Sample();
    EXPECT_EQ(r.hostCpuPercent, c.want) << c.name;
    EXPECT_EQ(r.hostKnown, c.known) << c.name;
  }
}

TEST_F(SamplerTest, SizesInTenthsOfMegabytes) {
  struct Case {
    std::uint64_t bytes;
    double want;
  };
  const Case cases[] = {
      {12'345'678, 12.3}, {12'350'000, 12.4}, {0, 0},
      {49'999, 0},        {50'000, 0.1},      {1'000'000'000'000, 1'000'000},
  };
  Sampler& s = Make();
  for (const auto& c : cases) {
    f_.process = {c.bytes, c.bytes / 2};
    f_.disk = {c.bytes, c.bytes};
    f_.memory = HostMemory{c.bytes, 0};
    Resources r = s.Sample();
    EXPECT_EQ(r.memoryMb, c.want) << c.bytes;
    EXPECT_EQ(r.heapMb, Tenths(static_cast<double>(c.bytes / 2) / 1e6)) << c.bytes;
    EXPECT_EQ(r.diskFreeMb, c.want) << c.bytes;
    EXPECT_EQ(r.diskTotalMb, c.want) << c.bytes;
    EXPECT_EQ(r.hostMemTotalMb, c.bytes == 0 ? 0 : c.want) << c.bytes;
  }
  EXPECT_EQ(Tenths(99.95), 100);
  EXPECT_EQ(Tenths(33.333), 33.3);
}

TEST_F(SamplerTest, DiskAndMachineMemoryPercentages) {
  Sampler& s = Make();
  f_.disk = {250'000'000, 1'000'000'000};
  f_.memory = HostMemory{8'000'000'000, 2'000'000'000};
  f_.host = std::nullopt;
  Resources r = s.Sample();
  EXPECT_EQ(r.diskUsedPercent, 75);
  EXPECT_EQ(r.hostMemUsedPercent, 75);
  EXPECT_EQ(r.hostMemTotalMb, 8000);
  EXPECT_TRUE(r.hostKnown);  // memory alone is enough

  // An empty volume, and unusable memory figures.
  f_.disk = {0, 0};
  for (auto bad : {HostMemory{0, 0}, HostMemory{1000, 2000}}) {
    f_.memory = bad;
    r = s.Sample();
    EXPECT_EQ(r.diskUsedPercent, 0);
    EXPECT_FALSE(r.hostKnown);
    EXPECT_EQ(r.hostMemUsedPercent, 0);
    EXPECT_EQ(r.hostMemTotalMb, 0);
  }
}

TEST_F(SamplerTest, BuildWordsUptimeAndStart) {
  // Written in UTC with a Z even where the local zone is not UTC.
  Resources r;
  {
    testing::ScopedTz tz("XST-5:30");
    clock_.Set(base::Time::FromUnix(1'767'225'600, 0, base::Time::Zone::kLocal));
    Sampler& s = Make();
    clock_.Advance(90s + 999ms);
    f_.threads = 0;  // unknown counts as one
    r = s.Sample();
  }

  EXPECT_EQ(r.startedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.uptimeSec, 90);
  EXPECT_EQ(r.threads, 1);
  EXPECT_EQ(r.numCpu, 4);
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.arch, BuildArch());
  // The runtime version of the build, as the version line writes it: no blank, no ')'.
  EXPECT_EQ(r.toolchain, fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__));
  EXPECT_EQ(r.toolchain.find_first_of(" )"), std::string::npos) << r.toolchain;
  EXPECT_EQ(base::WriteJson(ToJson(r)),
            R"({"cpuPercent":0,"memoryMb":0,"heapMb":0,"threads":1,"diskFreeMb":0,)"
            R"("diskTotalMb":0,"diskUsedPercent":0,"numCpu":4,"os":"linux","arch":")" +
                r.arch + R"(","toolchain":")" + r.toolchain +
                R"(","uptimeSec":90,"startedAt":"2026-01-01T00:00:00Z","hostKnown":false,)"
                R"("hostCpuPercent":0,"hostMemUsedPercent":0,"hostMemTotalMb":0})");
}

// A clock whose wall time can be set apart from its monotonic time, as when the machine's clock
// is set while the gateway runs.
class SteppedClock final : public base::Clock {
 public:
  explicit SteppedClock(base::FakeClock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now().Add(step_); }
  base::Instant Steady() const override { return inner_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* s) override {
    return inner_.Sleep(ctx, d, s);
  }
  void Step(base::Duration d) { step_ += d; }

 private:
  base::FakeClock& inner_;
  base::Duration step_{};
};

TEST_F(SamplerTest, SettingTheClockBendsNeitherFiguresNorUptime) {
  SteppedClock stepped(clock_);
  f_.host = HostTimes{0, 1000};
  Sampler s("/data", stepped, std::make_unique<FakeProbe>(f_));

  // Set back by a day: the next reading a second later still works out the figures.
  stepped.Step(-24h);
  clock_.Advance(1s);
  f_.cpu = 500ms;
  f_.host = HostTimes{50, 1100};
  Resources r = s.Sample();
  EXPECT_EQ(r.cpuPercent, 50);
  EXPECT_EQ(r.hostCpuPercent, 50);
  EXPECT_EQ(r.uptimeSec, 1);

  // Set forward by a day: a second later is a second later.
  stepped.Step(48h);
  clock_.Advance(1s);
  f_.cpu = 1500ms;
  r = s.Sample();
  EXPECT_EQ(r.cpuPercent, 100);
  EXPECT_EQ(r.uptimeSec, 2);
  EXPECT_EQ(r.startedAt, "2026-01-01T00:00:00Z");  // the start as the clock read it then
}

TEST_F(SamplerTest, ConcurrentSamplesAreConsistent) {
  Sampler& s = Make();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; j++) EXPECT_GE(s.Sample().threads, 1);
    });
  }
  for (int j = 0; j < 50; j++) clock_.Advance(100ms);
}

}  // namespace
}  // namespace tarveloquin::health
