#include "timesync/syncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>

#include "base/json.hpp"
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
  std::unique_ptr<Syncer> Make(bool setClock, std::string note = "") {
    Config cfg;
    cfg.servers = {"ntp.test"};
    cfg.setClock = setClock;
    cfg.note = std::move(note);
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
      s.server = servers.front();
      s.offset = *next;
      return s;
    };
    deps.set = [this](base::Time t) -> base::Status {
      std::lock_guard lock(mu_);
      setTo_.push_back(t);
      if (!setError_.empty()) return base::Fail(setError_);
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
  std::vector<base::Time> setTo_;
  std::string setError_;
  int asks_ = 0;
};

TEST_F(SyncerFixture, EachStateLoggedOnceWhenEntered) {
  auto s = Make(false);
  EXPECT_EQ(s->Status().state, "waiting");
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
    EXPECT_EQ(s->Status().state, step.state);
    EXPECT_EQ(TakeLogs(), step.logs) << step.state;
  }
  EXPECT_TRUE(setTo_.empty());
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
  EXPECT_EQ(st.message,
            "the clock is 1 min 30 s ahead of ntp.test; it is not set: the system's own time "
            "service (chronyd) keeps this machine's time");
  EXPECT_FALSE(st.setClock);
  EXPECT_TRUE(setTo_.empty());
}

TEST_F(SyncerFixture, SettingTheClock) {
  auto s = Make(true);
  Answer(5s);
  ASSERT_TRUE(s->Check(base::Context()));
  ASSERT_EQ(setTo_.size(), 1u);
  EXPECT_EQ(setTo_[0], clock_.Now().Add(5s));
  auto st = s->Status();
  EXPECT_EQ(st.state, "set");
  EXPECT_EQ(st.sets, 1);
  EXPECT_EQ(st.setAt, clock_.Now());
  EXPECT_EQ(st.offsetMs, 5000);
  EXPECT_EQ(st.message, "the clock was 5.0 s behind ntp.test and has been set");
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
  EXPECT_EQ(st.state, "in-step");
  EXPECT_EQ(st.sets, 1);  // carried over
  EXPECT_FALSE(st.setAt.IsZero());

  // A refused setting is a drift, logged once per distinct reason.
  setError_ = "the gateway is not allowed to set the clock";
  Answer(-3h);
  Answer(-3h);
  ASSERT_TRUE(s->Check(base::Context()));
  ASSERT_TRUE(s->Check(base::Context()));
  setError_ = "setting the clock: clock_settime: Invalid argument";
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
  EXPECT_EQ(st.state, "drift");
  EXPECT_EQ(st.sets, 1);
  EXPECT_EQ(st.message,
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
  EXPECT_EQ(st.state, "unreachable");
  EXPECT_EQ(st.message, "ntp.test: read udp: i/o timeout");
  EXPECT_EQ(st.server, "ntp.test");
  EXPECT_EQ(st.offsetMs, 1.234);
  EXPECT_EQ(st.checkedAt, clock_.Now());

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
  base::Instant Steady() const override { return inner_.Steady(); }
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
  cfg.servers = {"ntp.test"};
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
  EXPECT_EQ(s->Status().state, "in-step");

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
  EXPECT_EQ(s->Status().state, "waiting");
}

// A name server that never answers does not hold up Stop: the lookup is left behind.
TEST(Syncer, StopIsNotHeldUpByADeadNameServer) {
  std::promise<void> release;
  auto asked = std::make_shared<std::atomic<int>>(0);
  platform::Resolver resolver(
      [released = release.get_future().share(), asked](
          const std::string&, const std::string&,
          const platform::LookupHints&) -> base::Result<std::vector<platform::Endpoint>> {
        (*asked)++;
        released.wait();
        return base::Fail("Temporary failure in name resolution");
      });
  Config cfg;
  cfg.servers = {"ntp.test"};
  SyncerDeps deps;
  deps.resolver = &resolver;
  auto s = Start(cfg, nullptr, deps);
  ASSERT_TRUE(testing::WaitUntil([&] { return *asked == 1; }));
  auto stopping = std::async(std::launch::async, [&] { s->Stop(); });
  bool stopped = stopping.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(stopped);
}

// A failure that escapes a check (an exception from a library underneath) ends the loop and is
// logged; it does not end the process, and Stop still works.
TEST(Syncer, ExceptionInTheLoopIsLoggedNotFatal) {
  std::mutex mu;
  std::vector<LogLine> logs;
  SyncerDeps deps;
  deps.ask = [](const base::Context&, const std::vector<std::string>&) -> base::Result<Sample> {
    throw std::length_error("basic_string::_M_create");
  };
  auto s = Start(
      Config{},
      [&](std::string_view level, std::string_view msg) {
        std::lock_guard lock(mu);
        logs.push_back({std::string(level), std::string(msg)});
      },
      deps);
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !logs.empty();
  }));
  s->Stop();
  s->Stop();
  EXPECT_EQ(
      logs,
      (std::vector<LogLine>{{"error", "clock: stopped by an error: basic_string::_M_create"}}));
}

TEST(Status, OffAndJson) {
  EXPECT_EQ(StatusOf(nullptr), (timesync::Status{.state = "off"}));
  EXPECT_EQ(base::WriteJson(ToJson(StatusOf(nullptr))),
            R"({"state":"off","offsetMs":0,"sets":0,"setClock":false})");
  timesync::Status st;
  st.state = "set";
  st.server = "ntp.test";
  st.offsetMs = OffsetMillis(-1'234'567'999ns);
  st.checkedAt = base::Time::FromUnix(1'767'225'600, 500'000'000);
  st.setAt = base::Time::FromUnix(1'767'225'600);
  st.sets = 2;
  st.setClock = true;
  st.message = "m";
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
