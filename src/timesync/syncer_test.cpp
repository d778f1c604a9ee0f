#include "timesync/syncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "support/testsupport.hpp"

namespace tarveloquin::timesync {
namespace {

using namespace std::chrono_literals;

struct LogLine {
  std::string level, message;
  bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << ": " << l.message;
}

// A Syncer on a fake clock whose servers answer from a script: an offset, or an error.
class SyncerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<Syncer> Make(bool set_clock, std::string note = "") {
    Config cfg;
    cfg.Servers = {"ntp.test"};
    cfg.SetClock = set_clock;
    cfg.Note = std::move(note);
    SyncerDeps deps;
    deps.clock = &clock_;
    deps.ask = [this](const base::Context&,
                      const std::vector<std::string>& servers) -> base::Result<Sample> {
      std::lock_guard lock(mu_);
      asks_++;
      if (answers_.empty()) return base::Fail("ntp.test: read udp: i/o timeout");
      auto next = answers_.front();
      answers_.pop_front();
      if (!next) return base::Fail(next.error());
      Sample s;
      s.Server = servers.front();
      s.Offset = *next;
      return s;
    };
    deps.set = [this](base::Time t) -> base::Status {
      std::lock_guard lock(mu_);
      set_to_.push_back(t);
      if (!set_error_.empty()) return base::Fail(set_error_);
      return {};
    };
    return std::make_unique<Syncer>(
        cfg,
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard lock(mu_);
          logs_.push_back({std::string(level), std::string(msg)});
        },
        deps);
  }
  void Answer(base::Result<base::Duration> r) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }
  std::vector<LogLine> TakeLogs() {
    std::lock_guard lock(mu_);
    return std::exchange(logs_, {});
  }

  base::FakeClock clock_;
  std::mutex mu_;
  std::deque<base::Result<base::Duration>> answers_;
  std::vector<LogLine> logs_;
  std::vector<base::Time> set_to_;
  std::string set_error_;
  int asks_ = 0;
};

TEST_F(SyncerFixture, EachStateLoggedOnceWhenEntered) {
  auto s = Make(false);
  EXPECT_EQ(s->Status().State, "waiting");
  struct Step {
    base::Result<base::Duration> answer;
    std::string state;
    std::vector<LogLine> logs;
  };
  const std::string unreachable =
      "clock: no time server can be reached from here (down). The device's clock is used as it "
      "is, and it is checked again as soon as one answers";
  const Step steps[] = {
      {200ms, "in-step", {{"info", "clock: in step with ntp.test (200 ms behind it)"}}},
      {-300ms, "in-step", {}},
      {1s, "in-step", {}},  // exactly the tolerance is still in step
      {1s + 1ns,
       "drift",
       {{"warning",
         "clock: 1.0 s behind ntp.test. It is left as it is: the gateway does not set the clock "
         "here"}}},
      {-2500ms, "drift", {}},
      {100ms, "in-step", {{"info", "clock: in step with ntp.test (100 ms behind it)"}}},
      {base::Fail("down"), "unreachable", {{"info", unreachable}}},
      {base::Fail("down"), "unreachable", {}},
      {0s, "in-step", {{"info", "clock: in step with ntp.test (0 ms behind it)"}}},
  };
  for (const auto& step : steps) {
    Answer(step.answer);
    EXPECT_EQ(s->Check(base::Context()), step.answer.has_value());
    EXPECT_EQ(s->Status().State, step.state);
    EXPECT_EQ(TakeLogs(), step.logs) << step.state;
  }
  EXPECT_TRUE(set_to_.empty());
}

TEST_F(SyncerFixture, DriftWhereTheSystemKeepsTheClockUsesTheNote) {
  auto s = Make(false, "the system's own time service (chronyd) keeps this machine's time");
  for (int i = 0; i < 3; i++) {
    Answer(-90s);
    EXPECT_TRUE(s->Check(base::Context()));
  }
  EXPECT_EQ(
      TakeLogs(),
      (std::vector<LogLine>{{"warning",
                             "clock: 1 min 30 s ahead of ntp.test. It is left as it is: the "
                             "system's own time service (chronyd) keeps this machine's time"}}));
  auto st = s->Status();
  EXPECT_EQ(st.Message,
            "the clock is 1 min 30 s ahead of ntp.test; it is not set: the system's own time "
            "service (chronyd) keeps this machine's time");
  EXPECT_FALSE(st.SetClock);
  EXPECT_TRUE(set_to_.empty());
}

TEST_F(SyncerFixture, SettingTheClock) {
  auto s = Make(true);
  Answer(5s);
  ASSERT_TRUE(s->Check(base::Context()));
  ASSERT_EQ(set_to_.size(), 1u);
  EXPECT_EQ(set_to_[0], clock_.Now().Add(5s));
  auto st = s->Status();
  EXPECT_EQ(st.State, "set");
  EXPECT_EQ(st.Sets, 1);
  EXPECT_EQ(st.SetAt, clock_.Now());
  EXPECT_EQ(st.OffsetMs, 5000);
  EXPECT_EQ(st.Message, "the clock was 5.0 s behind ntp.test and has been set");
  auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "warning");
  EXPECT_TRUE(logs[0].message.starts_with("clock: was 5.0 s behind ntp.test; set to "))
      << logs[0].message;
  // "set to 2026-01-01 00:00:05 +00:00" in the machine's zone: date, time, signed offset.
  std::string stamp = logs[0].message.substr(logs[0].message.rfind("set to ") + 7);
  EXPECT_EQ(stamp.size(), 26u) << stamp;
  EXPECT_TRUE(stamp[20] == '+' || stamp[20] == '-') << stamp;

  // After a set, the next in-step check is logged again, but only once.
  Answer(10ms);
  Answer(20ms);
  ASSERT_TRUE(s->Check(base::Context()));
  ASSERT_TRUE(s->Check(base::Context()));
  EXPECT_EQ(TakeLogs().size(), 1u);
  st = s->Status();
  EXPECT_EQ(st.State, "in-step");
  EXPECT_EQ(st.Sets, 1);  // carried over
  EXPECT_FALSE(st.SetAt.IsZero());

  // A refused setting is a drift, logged once per distinct reason.
  set_error_ = "the gateway is not allowed to set the clock";
  Answer(-3h);
  Answer(-3h);
  ASSERT_TRUE(s->Check(base::Context()));
  ASSERT_TRUE(s->Check(base::Context()));
  set_error_ = "setting the clock: clock_settime: Invalid argument";
  Answer(-50h);
  ASSERT_TRUE(s->Check(base::Context()));
  EXPECT_EQ(TakeLogs(),
            (std::vector<LogLine>{
                {"warning",
                 "clock: 3 h 0 min ahead of ntp.test, and it could not be set: the gateway is not "
                 "allowed to set the clock"},
                {"warning",
                 "clock: 2 days ahead of ntp.test, and it could not be set: setting the clock: "
                 "clock_settime: Invalid argument"}}));
  st = s->Status();
  EXPECT_EQ(st.State, "drift");
  EXPECT_EQ(st.Sets, 1);
  EXPECT_EQ(st.Message,
            "the clock is 2 days ahead of ntp.test and could not be set: setting the clock: "
            "clock_settime: Invalid argument");
}

TEST_F(SyncerFixture, UnreachableKeepsTheLastAnswer) {
  auto s = Make(false);
  Answer(1234567ns);
  ASSERT_TRUE(s->Check(base::Context()));
  clock_.Advance(1h);
  Answer(base::Fail("ntp.test: read udp: i/o timeout"));
  EXPECT_FALSE(s->Check(base::Context()));
  auto st = s->Status();
  EXPECT_EQ(st.State, "unreachable");
  EXPECT_EQ(st.Message, "ntp.test: read udp: i/o timeout");
  EXPECT_EQ(st.Server, "ntp.test");
  EXPECT_EQ(st.OffsetMs, 1.234);
  EXPECT_EQ(st.CheckedAt, clock_.Now());

  // A check whose context has ended changes nothing.
  base::CancelSource cancel;
  cancel.Cancel();
  Answer(base::Fail("canceled"));
  EXPECT_FALSE(s->Check(cancel.Get()));
  EXPECT_EQ(s->Status(), st);
}

// A clock that remembers how long each sleep was asked to last.
class RecordingClock final : public base::Clock {
 public:
  explicit RecordingClock(base::FakeClock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now(); }
  base::SteadyTime Steady() const override { return inner_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* s) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    return inner_.Sleep(ctx, d, s);
  }
  std::vector<base::Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  base::FakeClock& inner_;
  mutable std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

TEST_F(SyncerFixture, LoopWaitsShorterAfterFailures) {
  RecordingClock recording(clock_);
  Config cfg;
  cfg.Servers = {"ntp.test"};
  std::atomic<int> asks{0};
  std::atomic<bool> answer{false};
  SyncerDeps deps;
  deps.clock = &recording;
  deps.ask = [&](const base::Context&, const std::vector<std::string>&) -> base::Result<Sample> {
    asks++;
    if (!answer) return base::Fail("down");
    return Sample{"ntp.test", 0s, 0s, 2};
  };
  auto s = Start(cfg, nullptr, deps);
  // The first check runs at once; each later one after the recorded wait has passed.
  for (int n = 1; n <= 8; n++) {
    ASSERT_TRUE(testing::WaitUntil([&] {
      return asks == n && recording.Sleeps().size() == static_cast<std::size_t>(n) &&
             clock_.Sleepers() == 1;
    })) << n;
    if (n == 7) answer = true;
    clock_.Advance(recording.Sleeps().back());
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return recording.Sleeps().size() == 9; }));
  EXPECT_EQ(recording.Sleeps(),
            (std::vector<base::Duration>{1min, 1min, 1min, 1min, 1min, 5min, 5min, 1h, 1h}));
  s->Stop();
  s->Stop();
  EXPECT_EQ(s->Status().State, "in-step");

  EXPECT_EQ(NextWait(30min, 7), 5min);
  EXPECT_EQ(NextWait(2min, 7), 2min);
  EXPECT_EQ(NextWait(1min, 1), 1min);
}

TEST(Syncer, StopEndsACheckInProgress) {
  std::atomic<bool> asking{false};
  SyncerDeps deps;
  deps.ask = [&](const base::Context& ctx,
                 const std::vector<std::string>&) -> base::Result<Sample> {
    asking = true;
    while (!ctx.Token().stop_requested()) std::this_thread::yield();
    return base::Fail("canceled");
  };
  auto s = Start(Config{}, nullptr, deps);
  ASSERT_TRUE(testing::WaitUntil([&] { return asking.load(); }));
  s->Stop();
  EXPECT_EQ(s->Status().State, "waiting");
}

TEST(Status, OffAndJson) {
  EXPECT_EQ(StatusOf(nullptr), (timesync::Status{.State = "off"}));
  EXPECT_EQ(base::WriteJson(ToJson(StatusOf(nullptr))),
            R"({"state":"off","offsetMs":0,"sets":0,"setClock":false})");
  timesync::Status st;
  st.State = "set";
  st.Server = "ntp.test";
  st.OffsetMs = OffsetMillis(-1'234'567'999ns);
  st.CheckedAt = base::Time::FromUnix(1'767'225'600, 500'000'000);
  st.SetAt = base::Time::FromUnix(1'767'225'600);
  st.Sets = 2;
  st.SetClock = true;
  st.Message = "m";
  EXPECT_EQ(base::WriteJson(ToJson(st)),
            R"({"state":"set","server":"ntp.test","offsetMs":-1234.567,)"
            R"("checkedAt":"2026-01-01T00:00:00.5Z","setAt":"2026-01-01T00:00:00Z","sets":2,)"
            R"("setClock":true,"message":"m"})");
}

TEST(Describe, Magnitudes) {
  const std::pair<base::Duration, std::string_view> cases[] = {
      {0s, "0 ms behind"},
      {999'999'999ns, "999 ms behind"},
      {-1ms, "1 ms ahead of"},
      {-2500ms, "2.5 s ahead of"},
      {59s, "59.0 s behind"},
      {60s, "1 min 0 s behind"},
      {3599s, "59 min 59 s behind"},
      {1h, "1 h 0 min behind"},
      {-(47h + 59min + 59s), "47 h 59 min ahead of"},
      {48h, "2 days behind"},
      {-(24h * 400), "400 days ahead of"},
      {base::Duration::min(), "106751 days ahead of"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Describe(d), want) << d.count();
}

}  // namespace
}  // namespace tarveloquin::timesync
