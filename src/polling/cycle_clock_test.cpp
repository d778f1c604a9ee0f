#include "polling/cycle_clock.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tarveloquin::polling {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kThreeTags = 3;

TEST(CycleClockTest, LateWarningAtMostOncePerMinute) {
  base::FakeClock clock;
  CycleClock cc(clock);

  EXPECT_EQ(cc.Finish("plc1", kThreeTags, 1s, 1s), "");  // exactly the interval is not late
  EXPECT_EQ(cc.Finish("plc1", kThreeTags, 0s, 1h), "");  // no interval: never late
  EXPECT_EQ(cc.Late(), 0u);

  EXPECT_EQ(cc.Finish("plc1", kThreeTags, 1s, 1234567us),
            "device plc1: polling 3 tags took 1.235s, longer than the 1s interval; readings arrive "
            "late (slow link, slow device or too many tags for the interval; 1 late cycles so "
            "far)");
  clock.Advance(10s);
  EXPECT_EQ(cc.Finish("plc1", kThreeTags, 1s, 2s), "");  // counted, not repeated
  EXPECT_EQ(cc.Late(), 2u);
  clock.Advance(50s);  // 60 s after the warning
  EXPECT_EQ(cc.Finish("plc1", 1, 250ms, 300400us),
            "device plc1: polling 1 tags took 300ms, longer than the 250ms interval; readings "
            "arrive late (slow link, slow device or too many tags for the interval; 3 late cycles "
            "so far)");
  EXPECT_EQ(cc.Late(), 3u);
}

TEST(CycleClockTest, LastMsKeepsMicroseconds) {
  base::FakeClock clock;
  CycleClock cc(clock);
  EXPECT_EQ(cc.LastMs(), 0.0);
  cc.Finish("d", 0, 0s, 12345678ns);
  EXPECT_DOUBLE_EQ(cc.LastMs(), 12.345);
  cc.Finish("d", 0, 1s, 2s);
  EXPECT_DOUBLE_EQ(cc.LastMs(), 2000.0);
}

// A clock through which a status request arrives while the poller finishes a cycle: the cycle
// clock must not hold its lock while it reads the time.
class StatusOnRead final : public base::Clock {
 public:
  base::Time Now() const override {
    if (reader != nullptr && !read.valid()) {
      read = std::async(std::launch::async, [this] { return reader->LastMs(); });
      answered = read.wait_for(10s) == std::future_status::ready;
    }
    return fake.Now();
  }
  base::Instant Steady() const override { return fake.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* s) override {
    return fake.Sleep(ctx, d, s);
  }

  base::FakeClock fake;
  const CycleClock* reader = nullptr;
  // Kept beyond Now(): a read still waiting for the lock ends once Finish has returned.
  mutable std::future<double> read;
  mutable bool answered = false;
};

TEST(CycleClockTest, StatusIsAnsweredWhileTheClockIsRead) {
  StatusOnRead clock;
  CycleClock cc(clock);
  clock.reader = &cc;
  EXPECT_NE(cc.Finish("plc1", kThreeTags, 1s, 2s), "");
  EXPECT_TRUE(clock.answered);
  clock.read.wait();
}

}  // namespace
}  // namespace tarveloquin::polling
