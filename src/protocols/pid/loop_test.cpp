#include "protocols/pid/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/json.hpp"
#include "protocols/pid/loop_rig.hpp"

namespace tarveloquin::protocols::pid {
namespace {

using rig::Constant;
using rig::LoopRig;
using rig::PlainLoop;
using rig::Wired;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool HasLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LoopTest, ModeIsManual) {
  struct Case {
    tags::AnyValue value;
    bool manual;
  };
  for (const Case& c : std::vector<Case>{
           {true, false},
           {false, true},
           {"MAN", true},
           {" manual ", true},
           {"Manual", true},
           {"auto", false},
           {"0", false},
           {"", false},
           {1.0, false},
           {0.0, true},
           {std::int64_t{0}, true},
           {std::uint64_t{2}, false},
       }) {
    SCOPED_TRACE(tags::FormatValue(c.value));
    EXPECT_EQ(ModeIsManual(c.value), c.manual);
  }
}

TEST(LoopTest, ParamsAndCycleFromSettings) {
  project::PIDLoop l = PlainLoop();
  l.action = "DIRECT";
  l.failsafe = "Go_To_Value";
  l.failsafeValue = 7;
  l.cvRateLimit = 3;
  Params p = ParamsOf(l);
  EXPECT_TRUE(p.direct);
  EXPECT_TRUE(p.failsafeToValue);
  EXPECT_EQ(p.failsafeValue, 7);
  EXPECT_EQ(p.rateLimit, 3);
  l.action = "reverse";
  l.failsafe = "hold";
  EXPECT_FALSE(ParamsOf(l).direct);
  EXPECT_FALSE(ParamsOf(l).failsafeToValue);
  l.failsafe = "value";
  EXPECT_TRUE(ParamsOf(l).failsafeToValue);

  project::Device d;
  EXPECT_EQ(EffectiveCycle(d), milliseconds(1000));  // no settings
  d.pid = l;
  for (auto [cycleMs, want, silence] :
       std::vector<std::tuple<int, int, int>>{{50, 1000, 5000},
                                              {99, 1000, 5000},
                                              {100, 100, 5000},
                                              {1666, 1666, 5000},
                                              {1667, 1667, 5001},
                                              {4000, 4000, 12000}}) {
    d.pid->cycleMs = cycleMs;
    EXPECT_EQ(EffectiveCycle(d), milliseconds(want)) << cycleMs;
    EXPECT_EQ(SilenceOf(d), milliseconds(silence)) << cycleMs;
  }
  // A cycle of centuries stays a long cycle: it must not wrap round to a negative one.
  d.pid->cycleMs = 10'000'000'000'000;
  EXPECT_GT(EffectiveCycle(d), std::chrono::hours(24 * 365 * 50));
  EXPECT_GE(SilenceOf(d), EffectiveCycle(d) * 2);
}

// A loop whose cycle is centuries long waits for its tick like any other.
TEST(LoopTest, AVeryLongCycleWaits) {
  project::PIDLoop settings = PlainLoop();
  settings.cycleMs = 10'000'000'000'000;
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Start();
  r.WaitForTick();
  r.clock.Advance(std::chrono::hours(24 * 365));
  r.WaitForTick();
  EXPECT_EQ(r.SampleCount(), 0u);
}

// One cycle with each kind of bad input: the status word and the reason logged with it.
TEST(LoopTest, FaultWordsAndReasons) {
  struct Case {
    std::string name;
    std::function<void(LoopRig&)> given;
    std::string wantLog;
    std::function<void(project::PIDLoop&)> settings = nullptr;
  };
  const std::vector<Case> cases = {
      {"no PV yet", [](LoopRig&) {},
       "warning pid Loop 1: COMM_LOSS (PV has not been read yet), output 0"},
      {"a bad PV", [](LoopRig& r) { r.Put("pv", 20.0, tags::kBad, "exception 2"); },
       "warning pid Loop 1: BAD_PV (PV is bad: exception 2), output 0"},
      {"a PV with a configuration error",
       [](LoopRig& r) { r.Put("pv", {}, tags::kConfigError, "no such register"); },
       "warning pid Loop 1: BAD_PV (PV is config_error: no such register), output 0"},
      {"a PV that timed out", [](LoopRig& r) { r.Put("pv", 20.0, tags::kTimeout, "no answer"); },
       "warning pid Loop 1: COMM_LOSS (PV is timeout: no answer), output 0"},
      {"a stale PV", [](LoopRig& r) { r.Put("pv", 20.0, tags::kStale, "no sample for 5s"); },
       "warning pid Loop 1: COMM_LOSS (PV is stale: no sample for 5s), output 0"},
      {"a PV text that spells a number", [](LoopRig& r) { r.Put("pv", "12.5"); },
       "warning pid Loop 1: BAD_PV (PV is not a number), output 0"},
      {"an infinite PV", [](LoopRig& r) { r.Put("pv", std::numeric_limits<double>::infinity()); },
       "warning pid Loop 1: BAD_PV (PV is not a number), output 0"},
      {"a PV 6 s old",
       [](LoopRig& r) { r.Put("pv", 20.0, tags::kGood, "", r.clock.Now().Add(seconds(-5))); },
       "warning pid Loop 1: COMM_LOSS (PV has not updated for 6s), output 0",
       [](project::PIDLoop& l) { l.pvTimeoutMs = 5000; }},
      {"a PV 6 s old with a time-out of centuries",
       [](LoopRig& r) { r.Put("pv", 50.0, tags::kGood, "", r.clock.Now().Add(seconds(-5))); },
       "info pid Loop 1: OK, output 0",
       [](project::PIDLoop& l) { l.pvTimeoutMs = 10'000'000'000'000; }},
      {"an old PV without a time-out",
       [](LoopRig& r) {
         r.Put("pv", 50.0, tags::kGood, "", r.clock.Now().Add(-std::chrono::hours(5)));
       },
       "info pid Loop 1: OK, output 0"},
      {"an integer PV", [](LoopRig& r) { r.Put("pv", std::int64_t{50}); },
       "info pid Loop 1: OK, output 0"},
      {"an uncertain boolean PV", [](LoopRig& r) { r.Put("pv", true, tags::kUncertain); },
       "info pid Loop 1: OK, output 3.27"},
      {"no setpoint", [](LoopRig& r) { r.Put("pv", 20.0); },
       "warning pid Loop 1: COMM_LOSS (the setpoint has not been read yet), output 0",
       [](project::PIDLoop& l) { l.sp = {}; }},
      {"a setpoint that is no number", [](LoopRig& r) { r.Put("pv", 20.0); },
       "warning pid Loop 1: BAD_PV (the setpoint is not a number), output 0",
       [](project::PIDLoop& l) { l.sp = Constant("fifty"); }},
      {"an infinite setpoint",
       [](LoopRig& r) {
         r.Put("pv", 20.0);
         r.Put("sp", "inf");
       },
       "warning pid Loop 1: BAD_PV (the setpoint is not a number), output 0",
       [](project::PIDLoop& l) { l.sp = Wired("sp"); }},
      {"a setpoint text that spells a number", [](LoopRig& r) { r.Put("pv", 50.0); },
       "info pid Loop 1: OK, output 0", [](project::PIDLoop& l) { l.sp = Constant(" 50 "); }},
      {"a PV fault reported before a setpoint fault", [](LoopRig&) {},
       "warning pid Loop 1: COMM_LOSS (PV has not been read yet), output 0",
       [](project::PIDLoop& l) { l.sp = {}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::PIDLoop settings = PlainLoop();
    if (c.settings) c.settings(settings);
    LoopRig r(settings);
    c.given(r);
    r.Start();
    r.WaitForTick();
    r.Cycle(seconds(1));
    EXPECT_TRUE(HasLine(r.Logs(), c.wantLog)) << ::testing::PrintToString(r.Logs());
  }
}

// A cycle 1.6 periods after the previous one is late; 1.5 periods is not. The late cycle holds
// the output; the next timely one continues from it.
TEST(LoopTest, LateCycles) {
  project::PIDLoop settings = PlainLoop();
  settings.manualCv = Constant(30);
  settings.mode = Wired("mode");
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("mode", "manual");
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Cv(), 30);
  r.Put("mode", "auto");
  r.Put("pv", 40.0);
  r.Cycle(milliseconds(1500));
  EXPECT_EQ(r.Status(), "OK");
  const double afterTimely = r.Cv();
  EXPECT_GT(afterTimely, 30);
  r.Put("pv", 30.0);
  r.Cycle(milliseconds(1600));
  EXPECT_EQ(r.Status(), "FAILSAFE");
  EXPECT_EQ(r.Cv(), afterTimely);
  EXPECT_TRUE(HasLine(r.Logs(),
                      "warning pid Loop 1: FAILSAFE (cycle took 1.6s, more than half "
                      "a period late), output 31"))
      << ::testing::PrintToString(r.Logs());
  // Back on the grid: the next tick is due at 5 s.
  r.Cycle(milliseconds(900));
  EXPECT_EQ(r.Status(), "OK");
  // Bumpless: the step adds only one integral increment (error 20, Kp 2, Ti 30, 0.9 s) to the held
  // output, where P alone would have jumped it by 40.
  EXPECT_NEAR(r.Cv(), afterTimely + 20 * 2.0 / 30 * 0.9, 1e-9);
}

// "cycleMs" below 100 runs the loop once a second; the first cycle is never late, however long
// the wait for it.
TEST(LoopTest, ShortCycleRunsEverySecond) {
  project::PIDLoop settings = PlainLoop();
  settings.cycleMs = 50;
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(5));
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_EQ(r.SampleCount(), 3u);
  r.clock.Advance(milliseconds(999));
  r.WaitForTick();
  EXPECT_EQ(r.SampleCount(), 3u);
  r.Cycle(milliseconds(1));
  EXPECT_EQ(r.SampleCount(), 6u);
}

TEST(LoopTest, HundredMillisecondCycle) {
  project::PIDLoop settings = PlainLoop();
  settings.cycleMs = 100;
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Start();
  r.WaitForTick();
  for (int i = 0; i < 3; ++i) r.Cycle(milliseconds(100));
  EXPECT_EQ(r.SampleCount(), 9u);
}

// A wired setpoint keeps its last good value while its tag is bad; the error follows it.
TEST(LoopTest, LastGoodSetpoint) {
  project::PIDLoop settings = PlainLoop();
  settings.sp = Wired("sp");
  LoopRig r(settings);
  r.Put("pv", 40.0);
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "COMM_LOSS");
  r.Put("sp", 55.0);
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "OK");
  r.Put("sp", 0.0, tags::kBad, "gone");
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_EQ(r.Last("error"), tags::AnyValue(15.0));
  r.Put("sp", std::numeric_limits<double>::infinity());
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "BAD_PV");
  r.Put("sp", 60.0);
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_EQ(r.Last("error"), tags::AnyValue(20.0));
}

TEST(LoopTest, ManualTrackingAndFallbacks) {
  project::PIDLoop settings = PlainLoop();
  settings.mode = Wired("mode");
  settings.track = Wired("track");
  settings.trackValue = Wired("tv");
  settings.manualCv = Wired("mcv");
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("mode", std::int64_t{0});  // the number 0 is manual
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  // Manual without a manual output keeps the current one.
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_EQ(r.Cv(), 0);
  r.Put("mcv", "35");
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Cv(), 35);
  r.Put("track", "on");
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "TRACKING");
  EXPECT_EQ(r.Cv(), 35);  // no track value yet: the current output
  r.Put("tv", 70.0);
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Cv(), 70);
  r.Put("track", "maybe");  // no boolean: tracking off
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_EQ(r.Cv(), 35);
}

// Two status changes in a row log twice; a repeated status is not logged again when only its
// reason changes.
TEST(LoopTest, StatusChangesAreLoggedOnce) {
  LoopRig r(PlainLoop());
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  r.Put("pv", 50.0, tags::kTimeout, "no answer");
  r.Cycle(seconds(1));
  r.Put("pv", 50.0);
  r.Cycle(seconds(1));
  r.Put("pv", 50.0, tags::kBad, "exception 2");
  r.Cycle(seconds(1));
  std::vector<std::string> statusLines;
  for (const std::string& line : r.Logs()) {
    if (line.find("output") != std::string::npos && line.find("starting") == std::string::npos) {
      statusLines.push_back(line);
    }
  }
  EXPECT_EQ(statusLines, (std::vector<std::string>{
                             "warning pid Loop 1: COMM_LOSS (PV has not been read yet), output 0",
                             "info pid Loop 1: OK, output 0",
                             "warning pid Loop 1: BAD_PV (PV is bad: exception 2), output 0",
                         }));
}

// The output goes to every write tag once per new value; a failed write is repeated on the next
// cycle; a slow write never delays a cycle and no second write starts while it runs.
TEST(LoopTest, WritesOutput) {
  project::PIDLoop settings = PlainLoop();
  settings.mode = Constant(false);
  settings.manualCv = Wired("mcv");
  settings.writeTagIds = {"valve", "valve-2"};
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("mcv", 30.0);
  r.Put("valve", 10.0);
  r.Put("valve-2", 10.0);
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  r.Cycle(seconds(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return r.Writes().size() >= 2; }));
  r.Cycle(seconds(1));
  std::vector<rig::WriteCall> writes = r.Writes();
  ASSERT_EQ(writes.size(), 2u);  // unchanged output: written once
  EXPECT_EQ(writes[0].tagId, "valve");
  EXPECT_EQ(writes[1].tagId, "valve-2");
  EXPECT_EQ(writes[0].value, base::Json(30.0));
  EXPECT_EQ(writes[0].user, "PID Loop 1");

  {
    std::lock_guard lock(r.mu);
    r.failWrites = 1;
  }
  r.Put("mcv", 31.0);
  auto writesReach = [&](std::size_t n) { return [&r, n] { return r.Writes().size() >= n; }; };
  ASSERT_TRUE(r.CycleUntil(writesReach(4)));
  // One of the two writes failed: a later cycle writes the same output again, once.
  ASSERT_TRUE(r.CycleUntil(writesReach(6)));
  r.Cycle(seconds(1));
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Writes().size(), 6u);
  EXPECT_EQ(r.Writes()[5].value, base::Json(31.0));

  r.HoldWrites(true);
  r.Put("mcv", 32.0);
  ASSERT_TRUE(r.CycleUntil(writesReach(7)));
  r.Put("mcv", 33.0);
  r.Cycle(seconds(1));
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Cv(), 33);
  EXPECT_EQ(r.Writes().size(), 7u);  // the write of 32 still waits; the cycles went on
  r.HoldWrites(false);
  ASSERT_TRUE(r.CycleUntil(writesReach(10)));
  EXPECT_EQ(r.Writes()[7].value, base::Json(32.0));
  EXPECT_EQ(r.Writes()[9].value, base::Json(33.0));
}

// Each changed output is written on a thread the loops share: ten writes do not take ten threads.
TEST(LoopTest, ChangedOutputsAreWrittenOnSharedThreads) {
  project::PIDLoop settings = PlainLoop();
  settings.mode = Constant(false);
  settings.manualCv = Wired("mcv");
  settings.writeTagIds = {"valve"};
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("mcv", 10.0);
  r.Put("valve", 0.0);
  r.Start();
  r.WaitForTick();
  for (int i = 1; i <= 10; ++i) {
    r.Put("mcv", 10.0 + i);
    ASSERT_TRUE(r.CycleUntil([&] { return r.Writes().size() >= static_cast<std::size_t>(i); }));
  }
  std::set<pid_t> threads;
  for (const rig::WriteCall& w : r.Writes()) threads.insert(w.thread);
  EXPECT_LE(threads.size(), 4u);
}

// A write task that ends by an exception is reported and does not keep later writes from
// starting.
TEST(LoopTest, AWriteThatThrowsIsRetried) {
  project::PIDLoop settings = PlainLoop();
  settings.mode = Constant("man");
  settings.manualCv = Constant(30);
  settings.writeTagIds = {"valve"};
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("valve", 10.0);
  {
    std::lock_guard lock(r.mu);
    r.throwWrites = 1;
  }
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  ASSERT_TRUE(r.CycleUntil([&] { return r.Writes().size() >= 2; }));
  EXPECT_TRUE(HasLine(r.Logs(), "error pid write Loop 1: stopped by an error: driver threw"))
      << ::testing::PrintToString(r.Logs());
}

// Without a write function the loop computes and publishes all the same.
TEST(LoopTest, RunsWithoutAWriteFunction) {
  project::PIDLoop settings = PlainLoop();
  settings.writeTagIds = {"valve"};
  LoopRig r(settings);
  r.withWrite = false;
  r.Put("pv", 40.0);
  r.Put("valve", 20.0);
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  EXPECT_EQ(r.Status(), "OK");
  EXPECT_GT(r.Cv(), 20);
}

// The starting output: the first usable write tag, else the constant manual output, else the
// lower limit; the loop waits up to 3 s for an actuator to answer.
TEST(LoopTest, StartingOutput) {
  struct Case {
    std::string name;
    std::function<void(LoopRig&)> given;
    std::function<void(project::PIDLoop&)> settings;
    bool waits;
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"the first usable write tag",
       [](LoopRig& r) {
         r.Put("valve", 0.0, tags::kBad, "off line");
         r.Put("valve-2", std::int64_t{42});
       },
       [](project::PIDLoop&) {}, false, "info pid Loop 1: starting from output 42"},
      {"a write tag with a boolean", [](LoopRig& r) { r.Put("valve", true); },
       [](project::PIDLoop& l) { l.cvMin = -5; }, false, "info pid Loop 1: starting from output 1"},
      {"the constant manual output after 3 s",
       [](LoopRig& r) { r.Put("valve", 0.0, tags::kBad, "off line"); },
       [](project::PIDLoop& l) { l.manualCv = Constant("25"); }, true,
       "info pid Loop 1: starting from output 25"},
      {"the lower limit", [](LoopRig&) {},
       [](project::PIDLoop& l) {
         l.manualCv = Wired("mcv");
         l.cvMin = 12.345;
       },
       true, "info pid Loop 1: starting from output 12.3"},
      {"a text in the write tag does not count", [](LoopRig& r) { r.Put("valve", "40"); },
       [](project::PIDLoop& l) { l.cvMin = 5; }, false, "info pid Loop 1: starting from output 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::PIDLoop settings = PlainLoop();
    settings.writeTagIds = {"valve", "valve-2"};
    c.settings(settings);
    LoopRig r(settings);
    r.keepState = false;
    c.given(r);
    r.Start();
    if (c.waits) {
      r.WaitForTick();  // polling the actuator
      EXPECT_TRUE(r.Logs().empty());
      r.clock.Advance(seconds(3));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return !r.Logs().empty(); }));
    EXPECT_EQ(r.Logs().front(), c.wantLog);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::pid
