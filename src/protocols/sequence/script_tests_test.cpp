#include "protocols/sequence/script_tests.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "protocols/sequence/script_engine_pool.hpp"
#include "protocols/sequence/watchdog.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using namespace std::chrono_literals;

ScriptTestRequest ParseRequest(std::string_view json) {
  auto j = base::ParseJson(json);
  EXPECT_TRUE(j) << j.error().Message();
  ScriptTestRequest req;
  if (j) {
    auto st = FromJson(*j, "", req);
    EXPECT_TRUE(st) << st.error().Message();
  }
  return req;
}

// The whole report of a request, as the command prints it. The real clock is a fake that never
// moves, so neither the watchdog nor the real-time limit can end a run.
std::string Report(std::string_view request) {
  base::FakeClock real;
  ScriptTestRequest req = ParseRequest(request);
  return base::WriteJson(ToJson(RunScriptTests(req.script, req.tests, real)));
}

TEST(ScriptTests, ReportsComparedWhole) {
  std::string fiftyOne;
  for (int i = 0; i < 51; ++i) fiftyOne += i == 0 ? "{}" : ",{}";
  std::string logLines;
  for (int i = 0; i < 50; ++i) logLines += fmt::format("{}\"line {}\"", i == 0 ? "" : ",", i);
  struct Case {
    std::string name;
    std::string request;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"empty code", R"j({"script":{"code":"  "},"tests":[{"name":"a"}]})j",
       R"j({"error":"the script is empty","results":[],"passed":0,"failed":0})j"},
      {"51 tests", R"j({"script":{"code":"return 1"},"tests":[)j" + fiftyOne + "]}",
       R"j({"error":"51 tests; at most 50 are run at a time","results":[],"passed":0,"failed":0})j"},
      {"no tests", R"j({"script":{"code":"return 1"}})j",
       R"j({"results":[],"passed":0,"failed":0})j"},
      {"two unnamed tests",
       R"j({"script":{"code":"return 1"},"tests":[{"name":" "},{"name":"  named  "},{}]})j",
       R"j({"results":[)j"
       R"j({"name":"Test 1","pass":true,"outcome":"OK","message":"1","writes":[],"tookS":0},)j"
       R"j({"name":"named","pass":true,"outcome":"OK","message":"1","writes":[],"tookS":0},)j"
       R"j({"name":"Test 3","pass":true,"outcome":"OK","message":"1","writes":[],"tookS":0}],)j"
       R"j("passed":3,"failed":0})j"},
      {"an ambiguous name: the write is still reported",
       R"j({"script":{"code":"write('speed', 5)","writes":[{"tag":"speed"}]},)j"
       R"j("tests":[{"name":"t","tags":{"Tank.Speed":2,"pump.speed":1},"expect":{"writes":[]}}]})j",
       R"j({"results":[{"name":"t","pass":false,"problems":[)j"
       R"j("the run should end OK and ended FAILED: \"speed\" could be pump.speed or tank.speed )j"
       R"j(in this test; name it with its device",)j"
       R"j("the run should make no writes and made 1 write (5 to speed)"],)j"
       R"j("outcome":"FAILED","message":"\"speed\" could be pump.speed or tank.speed in this )j"
       R"j(test; name it with its device","line":1,"writes":[{"tag":"speed","value":5}],)j"
       R"j("tookS":0}],"passed":0,"failed":1})j"},
      {"a reaction after 2 s makes a waitFor pass",
       R"j({"script":{"code":"write(' Pump.Run ', true);\nreturn waitFor('pump.speed', 50)",)j"
       R"j("writes":[{"tag":"run"}]},"tests":[{"name":"start","tags":{"Pump.Speed":0},)j"
       R"j("reactions":[{"onWrite":"pump.run","value":false,"set":{"speed":99}},)j"
       R"j({"onWrite":"pump.run","value":true,"afterS":2,"set":{"speed":50}}],)j"
       R"j("expect":{"message":"50","writes":[{"tag":"run","value":true}]}}]})j",
       R"j({"results":[{"name":"start","pass":true,"outcome":"OK","message":"50",)j"
       R"j("writes":[{"tag":"Pump.Run","value":true}],"tookS":2}],"passed":1,"failed":0})j"},
      {"wait(10) against a 5000 ms time-out",
       R"j({"script":{"code":"log('before');\nwait(10);\nlog('after')","timeoutMs":5000},)j"
       R"j("tests":[{"name":"slow","expect":{"outcome":"fail","message":"Timed out"}}]})j",
       R"j({"results":[{"name":"slow","pass":true,"outcome":"FAILED",)j"
       R"j("message":"timed out after 5s","line":2,"writes":[],"log":["before"],"tookS":10}],)j"
       R"j("passed":1,"failed":0})j"},
      {"expected outcomes and messages",
       R"j({"script":{"code":"fail('Boom at ' + command)"},"tests":[)j"
       R"j({"name":"a","command":1,"expect":{"outcome":"FAILED","message":"boom"}},)j"
       R"j({"name":"b","command":2,"expect":{"outcome":" fail "}},)j"
       R"j({"name":"c","command":3,"expect":{"outcome":"Failure","message":"bang"}},)j"
       R"j({"name":"d","command":4,"expect":{}},)j"
       R"j({"name":"e","command":5,"expect":{"outcome":"ok"}}]})j",
       R"j({"results":[)j"
       R"j({"name":"a","pass":true,"outcome":"FAILED","message":"Boom at 1","line":1,)j"
       R"j("writes":[],"tookS":0},)j"
       R"j({"name":"b","pass":true,"outcome":"FAILED","message":"Boom at 2","line":1,)j"
       R"j("writes":[],"tookS":0},)j"
       R"j({"name":"c","pass":false,"problems":[)j"
       R"j("the message should contain \"bang\" and is \"Boom at 3\""],)j"
       R"j("outcome":"FAILED","message":"Boom at 3","line":1,"writes":[],"tookS":0},)j"
       R"j({"name":"d","pass":false,"problems":["the run should end OK and ended FAILED: Boom at 4"],)j"
       R"j("outcome":"FAILED","message":"Boom at 4","line":1,"writes":[],"tookS":0},)j"
       R"j({"name":"e","pass":false,"problems":["the run should end OK and ended FAILED: Boom at 5"],)j"
       R"j("outcome":"FAILED","message":"Boom at 5","line":1,"writes":[],"tookS":0}],)j"
       R"j("passed":2,"failed":3})j"},
      {"writes judged by count, tag and value; atS is not judged",
       R"j({"script":{"code":"write('x', 1);\nwait(1.5);\nwrite('Dev.Y', 'on')",)j"
       R"j("writes":[{"tag":"x"},{"tag":"y"}]},"tests":[)j"
       R"j({"name":"same","expect":{"writes":[{"tag":"X","value":"1","atS":9},)j"
       R"j({"tag":"y","value":"ON"}]}},)j"
       R"j({"name":"differ","expect":{"writes":[{"tag":"x","value":2},{"tag":"z","value":"on"}]}},)j"
       R"j({"name":"fewer","expect":{"writes":[{"tag":"x","value":1}]}}]})j",
       R"j({"results":[)j"
       R"j({"name":"same","pass":true,"outcome":"OK","writes":[{"tag":"x","value":1},)j"
       R"j({"tag":"Dev.Y","value":"on","atS":1.5}],"tookS":1.5},)j"
       R"j({"name":"differ","pass":false,"problems":["write 1 should be 2 to x and is 1 to x",)j"
       R"j("write 2 should be on to z and is on to Dev.Y"],"outcome":"OK",)j"
       R"j("writes":[{"tag":"x","value":1},{"tag":"Dev.Y","value":"on","atS":1.5}],"tookS":1.5},)j"
       R"j({"name":"fewer","pass":false,"problems":["the run should make 1 write (1 to x) and )j"
       R"j(made 2 writes (1 to x, on to Dev.Y)"],"outcome":"OK",)j"
       R"j("writes":[{"tag":"x","value":1},{"tag":"Dev.Y","value":"on","atS":1.5}],"tookS":1.5}],)j"
       R"j("passed":1,"failed":2})j"},
      {"outputs judged, missing and published twice",
       R"j({"script":{"code":"publish('level', '1.5');\npublish(' LEVEL ', 2);\n)j"
       R"j(publish('mode', 3);\npublish('Running', 'on')",)j"
       R"j("outputs":[{"name":"Level","type":"number"},{"name":"Mode","type":"text"},)j"
       R"j({"name":"Running","type":"bool"}]},)j"
       R"j("tests":[{"name":"o","expect":{"outputs":{"level":2,"Missing":1,"mode":"4"}}}]})j",
       R"j({"results":[{"name":"o","pass":false,"problems":[)j"
       R"j("output Missing should be 1 and was not published",)j"
       R"j("output mode should be 4 and is 3"],"outcome":"OK","writes":[],)j"
       R"j("outputs":{"Level":2,"Mode":"3","Running":true},"tookS":0}],"passed":0,"failed":1})j"},
      {"60 log lines: the first 50 and no warning",
       R"j({"script":{"code":"for (let i = 0; i < 60; i++) console.log('line', i)"},)j"
       R"j("tests":[{"name":"l"}]})j",
       R"j({"results":[{"name":"l","pass":true,"outcome":"OK","writes":[],"log":[)j" + logLines +
           R"j(],"tookS":0}],"passed":1,"failed":0})j"},
      {"state, command and trigger as the script sees them",
       R"j({"script":{"code":"return JSON.stringify([state, command, trigger])"},)j"
       R"j("tests":[{"name":"s","command":{"go":true},"state":{"b":1,"a":{"z":2,"y":[]}}},)j"
       R"j({"name":"none"}]})j",
       R"j({"results":[{"name":"s","pass":true,"outcome":"OK",)j"
       R"j("message":"[{\"a\":{\"y\":[],\"z\":2},\"b\":1},{\"go\":true},{\"source\":\"a test\"}]",)j"
       R"j("writes":[],"tookS":0},{"name":"none","pass":true,"outcome":"OK",)j"
       R"j("message":"[{},null,{\"source\":\"a test\"}]","writes":[],"tookS":0}],)j"
       R"j("passed":2,"failed":0})j"},
      {"reads: a missing value waits for freshMs, a reaction's value arrives",
       R"j({"script":{"code":"write('valve', 1);\nlet p = read('pressure');\n)j"
       R"j(return p + ' ' + read('temp')","writes":[{"tag":"valve","min":0,"max":1}],)j"
       R"j("freshMs":200},"tests":[{"name":"r","tags":{"temp":null},)j"
       R"j("reactions":[{"onWrite":"valve","afterS":0.1,"set":{"Line.Pressure":7}}],)j"
       R"j("expect":{"outcome":"FAILED"}}]})j",
       R"j({"results":[{"name":"r","pass":true,"outcome":"FAILED","message":)j"
       R"j("temp has no value in this test, so it could not be read")j"
       R"j(,"line":3,"writes":[{"tag":"valve","value":1}],"tookS":0.3}],"passed":1,"failed":0})j"},
      {"the host's refusals are the script's exceptions",
       R"j({"script":{"code":"let e = [];\nfor (const f of [() => write('other', 1), )j"
       R"j(() => write('valve', 2), () => publish('nope', 1)]) {\n)j"
       R"j(try { f() } catch (x) { e.push(x.message) }\n}\nreturn e.join(' | ')",)j"
       R"j("writes":[{"tag":"valve","max":1}]},"tests":[{"name":"x","expect":{"writes":[]}}]})j",
       R"j({"results":[{"name":"x","pass":true,"outcome":"OK","message":)j"
       R"j("1 was not written to other: the tag is not in the script's \"May write\" list | )j"
       R"j(2 was not written to valve: the script may write 1 or less there | )j"
       R"j(\"nope\" is not one of the script's outputs","writes":[],"tookS":0}],)j"
       R"j("passed":1,"failed":0})j"},
      {"a recovery after the time-out has a time-out of its own",
       R"j({"script":{"code":"onFailure(() => { write('x', 0); wait(3); write('x', 2) });\n)j"
       R"j(write('x', 1);\nwait(10)","writes":[{"tag":"x"}],"timeoutMs":2000},)j"
       R"j("tests":[{"name":"rec","expect":{"outcome":"FAILED"}}]})j",
       R"j({"results":[{"name":"rec","pass":true,"outcome":"FAILED","message":)j"
       R"j("timed out after 2s; its onFailure function failed: timed out after 2s",)j"
       R"j("line":3,"onFailure":"FAILED","writes":[{"tag":"x","value":1},)j"
       R"j({"tag":"x","value":0,"atS":10}],"tookS":13}],"passed":1,"failed":0})j"},
      {"nothing carries from one test to the next",
       R"j({"script":{"code":"let seen = [typeof globalThis.g, state.n, read('x')];\n)j"
       R"j(globalThis.g = 1;\nstate.n = 1;\nwrite('x', 2);\nreturn seen.join(' ')",)j"
       R"j("writes":[{"tag":"x"}]},"tests":[{"name":"first","tags":{"x":1}},)j"
       R"j({"name":"second","tags":{"x":1}}]})j",
       R"j({"results":[{"name":"first","pass":true,"outcome":"OK","message":"undefined  1",)j"
       R"j("writes":[{"tag":"x","value":2}],"tookS":0},{"name":"second","pass":true,)j"
       R"j("outcome":"OK","message":"undefined  1","writes":[{"tag":"x","value":2}],"tookS":0}],)j"
       R"j("passed":2,"failed":0})j"},
      {"durations too long for nanoseconds do not wrap",
       R"j({"script":{"code":"write('x', 1);\nwait(3600);\nreturn read('y')",)j"
       R"j("writes":[{"tag":"x"}],"timeoutMs":9223372036854775807,"freshMs":100},)j"
       R"j("tests":[{"name":"late","reactions":[{"onWrite":"x","afterS":1e300,"set":{"y":1}},)j"
       R"j({"onWrite":"x","afterS":1e10,"set":{"y":2}}],"expect":{"outcome":"failed"}}]})j",
       R"j({"results":[{"name":"late","pass":true,"outcome":"FAILED",)j"
       R"j("message":"y has no value in this test, so it could not be read","line":3,)j"
       R"j("writes":[{"tag":"x","value":1}],"tookS":3600.1}],"passed":1,"failed":0})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Report(c.request), c.report);
  }
}

// Date reads the simulated clock: it starts on Monday 2026-01-05 at 08:00 local time and moves
// only when the script waits.
TEST(ScriptTests, DateShowsTheSimulatedTime) {
  struct Case {
    std::string tz;
    std::string start, after;  // in UTC
  };
  const std::vector<Case> cases = {
      {"XST-2", "2026-01-05T06:00:00.000Z", "2026-01-05T06:00:30.000Z"},
      {"UTC0", "2026-01-05T08:00:00.000Z", "2026-01-05T08:00:30.000Z"},
      // Summer time in January.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-01-04T21:00:00.000Z", "2026-01-04T21:00:30.000Z"},
      // Summer time from 09:00 that day: 08:00 is still standard time, though 08:00 read as UTC
      // is already past the change.
      {"XST-2XDT,J5/9,J300", "2026-01-05T06:00:00.000Z", "2026-01-05T06:00:30.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedTz tz(c.tz.c_str());
    EXPECT_EQ(Report(R"j({"script":{"code":"let a = new Date().toISOString();\nwait(30);\n)j"
                     R"j(return a + ' ' + new Date().toISOString()"},"tests":[{"name":"d"}]})j"),
              R"j({"results":[{"name":"d","pass":true,"outcome":"OK","message":")j" + c.start +
                  " " + c.after + R"j(","writes":[],"tookS":30}],"passed":1,"failed":0})j");
  }
}

TEST(ScriptTests, OneRunWritesAtMostAThousandTimes) {
  base::FakeClock real;
  ScriptTestRequest req = ParseRequest(
      R"j({"script":{"code":"for (let i = 1; i <= 1001; i++) write('x', i)",)j"
      R"j("writes":[{"tag":"x"}]},"tests":[{"name":"many","expect":{"outcome":"failed"}}]})j");
  ScriptTestReport report = RunScriptTests(req.script, req.tests, real);
  ASSERT_EQ(report.results.size(), 1u);
  const ScriptTestResult& r = report.results[0];
  EXPECT_EQ(r.message, "1001 was not written to x: one run writes at most 1000 times");
  ASSERT_EQ(r.writes.size(), 1000u);
  EXPECT_EQ(r.writes.back().value, 1000);
  EXPECT_TRUE(r.pass);
}

// The real clock of a run on its own thread: a fake clock that counts the sleeps begun on it, so
// that a test can move it one step at a time and wait until the sleeper has seen the step. A
// sleep's wake time is fixed before it is counted, so a step taken before the sleeper is on the
// fake clock still wakes it. Sleeps until a time (a test's real-time limit) and sleeps for a
// while (the watchdog's ticks) are counted apart.
class StepClock final : public base::Clock {
 public:
  enum Kind { kFor, kUntil };

  base::Time Now() const override { return fake_.Now(); }
  base::Instant Steady() const override { return fake_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* signal) override {
    return Counted(kFor, ctx, fake_.Now().Add(d), signal);
  }
  base::Wake SleepUntil(const base::Context& ctx, base::Time t, base::Signal* signal) override {
    return Counted(kUntil, ctx, t, signal);
  }

  void Advance(base::Duration d) { fake_.Advance(d); }
  std::uint64_t Begun(Kind kind) const {
    std::lock_guard lock(mu_);
    return begun_[kind];
  }
  // Waits until more than `n` sleeps of the kind have begun, or the run has finished; false when
  // finished.
  bool WaitForSleepAfter(Kind kind, std::uint64_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return begun_[kind] > n || finished_; });
    return begun_[kind] > n;
  }
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    changed_.notify_all();
  }

 private:
  base::Wake Counted(Kind kind, const base::Context& ctx, base::Time t, base::Signal* signal) {
    {
      std::lock_guard lock(mu_);
      ++begun_[kind];
    }
    changed_.notify_all();
    return fake_.SleepUntil(ctx, t, signal);
  }

  base::FakeClock fake_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t begun_[2] = {0, 0};  // guarded by mu_
  bool finished_ = false;            // guarded by mu_
};

// A run on its own thread, on a real clock that the test moves.
class LimitedRun {
 public:
  explicit LimitedRun(std::string_view request)
      : req_(ParseRequest(request)), thread_([this] {
          report_ = RunScriptTests(req_.script, req_.tests, clock_);
          clock_.Finish();
        }) {}
  ~LimitedRun() {
    if (thread_.joinable()) thread_.join();
  }
  LimitedRun(const LimitedRun&) = delete;
  LimitedRun& operator=(const LimitedRun&) = delete;

  StepClock& Clock() { return clock_; }
  const ScriptTestReport& Finish() {
    thread_.join();
    return report_;
  }

 private:
  StepClock clock_;
  ScriptTestRequest req_;
  ScriptTestReport report_;
  std::thread thread_;
};

TEST(ScriptTests, AWaitingLoopIsStoppedByTheRealTimeLimit) {
  LimitedRun run(
      R"j({"script":{"code":"for (;;) wait(0)"},"tests":[)j"
      R"j({"name":"loop","expect":{"outcome":"failed","message":"took more than 5s"}}]})j");
  // The test's limit sleeps until a time fixed before the run starts; it wakes however late it
  // is put to sleep.
  run.Clock().WaitForSleepAfter(StepClock::kUntil, 0);
  run.Clock().Advance(kScriptTestRealTime);
  const ScriptTestReport& report = run.Finish();
  ASSERT_EQ(report.results.size(), 1u);
  const ScriptTestResult& r = report.results[0];
  EXPECT_EQ(r.outcome, "FAILED");
  EXPECT_EQ(r.message, "the test took more than 5s of real time and was stopped");
  EXPECT_TRUE(r.pass) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(report.passed, 1);
}

// A loop that never leaves the engine ends by the watchdog, which counts 2 s in 100 ticks of
// 20 ms while the script is outside host functions; the test's real-time limit is 250 ticks
// away. Inside a host function (a log line's toString) the watchdog does not count, and the
// real-time limit's stop reaches the engine all the same. The second test of each request starts
// with nothing of the first: its own limit and watchdog.
TEST(ScriptTests, ALoopInTheEngineEndsByTheWatchdogOrTheRealTimeLimit) {
  struct Case {
    std::string name;
    std::string code;
    // The clock moves 20 ms each time the watchdog sleeps anew (it has counted the tick), or 5 s
    // once each test's limit sleeps.
    StepClock::Kind stepOn;
    base::Duration step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a tight loop: the watchdog's text", "for (;;) {}", StepClock::kFor, kWatchTick,
       "the script used more than 2s of processor time without waiting: a loop that does not "
       "end?"},
      {"a loop inside a host function: the real-time limit", "log({toString() { for (;;) {} }})",
       StepClock::kUntil, kScriptTestRealTime,
       "the test took more than 5s of real time and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json request = {{"script", {{"code", c.code}}},
                          {"tests", base::Json::array({{{"name", "spin"}}, {{"name", "next"}}})}};
    LimitedRun run(base::WriteJson(request));
    std::uint64_t begun = 0;
    while (run.Clock().WaitForSleepAfter(c.stepOn, begun)) {
      begun = run.Clock().Begun(c.stepOn);
      run.Clock().Advance(c.step);
    }
    const ScriptTestReport& report = run.Finish();
    ASSERT_EQ(report.results.size(), 2u);
    for (const ScriptTestResult& r : report.results) {
      EXPECT_EQ(r.outcome, "FAILED");
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.problems,
                std::vector<std::string>{"the run should end OK and ended FAILED: " + c.message});
    }
    EXPECT_EQ(report.failed, 2);
  }
}

TEST(ScriptTests, TagNamesMatchWithOrWithoutTheirDevice) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Pump.Speed", "speed", true},   {"speed", " PUMP.SPEED ", true},
      {"a.b.c", "b.c", true},          {"pumpspeed", "speed", false},
      {"x.speed", "y.speed", false},   {".speed", "speed", true},
      {"speed", "pump.speeds", false}, {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameTag(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(ScriptTests, WritesAsText) {
  EXPECT_EQ(WritesText({}), "no writes");
  EXPECT_EQ(WritesText({{.tag = "x", .value = 1}}), "1 write (1 to x)");
  EXPECT_EQ(WritesText({{.tag = "x", .value = 1.5},
                        {.tag = "pump.run", .value = true},
                        {.tag = "mode", .value = "auto"}}),
            "3 writes (1.5 to x, true to pump.run, auto to mode)");
}

// The context of a run ends once: by the simulated deadline, or by its parent.
TEST(ScriptTests, ASimulatedContextKeepsItsFirstEnd) {
  base::CancelSource parent;
  bool parentTimedOut = false;
  SimCtx byDeadline(parent.Get(), [&] { return parentTimedOut; });
  byDeadline.EndByDeadline();
  EXPECT_TRUE(byDeadline.Get().Done());
  EXPECT_TRUE(byDeadline.TimedOut());

  base::CancelSource parent2;
  SimCtx stopped(parent2.Get(), [&] { return parentTimedOut; });
  EXPECT_FALSE(stopped.TimedOut());
  parent2.Cancel();
  stopped.EndByDeadline();  // too late: the parent's stop stays
  EXPECT_TRUE(stopped.Get().Done());
  EXPECT_FALSE(stopped.TimedOut());
  parentTimedOut = true;
  EXPECT_TRUE(stopped.TimedOut());  // a parent that ended by its time-out
}

TEST(ScriptTests, ARequestFieldOfTheWrongTypeIsRefused) {
  struct Case {
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"j({"tests":{}})j", "field \"tests\" must be a list, not object"},
      {R"j({"script":{"code":1}})j", "field \"script.code\" must be a string, not number"},
      {R"j({"script":{"timeoutMs":1.5}})j",
       "field \"script.timeoutMs\" must be a whole number from -9223372036854775808 to "
       "9223372036854775807"},
      {R"j({"tests":[{"reactions":[{"set":[]}]}]})j",
       "field \"tests[0].reactions[0].set\" must be an object, not array"},
  };
  for (const Case& c : cases) {
    auto j = base::ParseJson(c.request);
    ASSERT_TRUE(j);
    ScriptTestRequest req;
    auto st = FromJson(*j, "", req);
    ASSERT_FALSE(st) << c.request;
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

// A request that hands no run to an engine still gives back the one it took: threads that made
// such requests and live on hold none, so a later request on another thread still runs.
TEST(ScriptTests, ARequestWithoutRunsKeepsNoEngine) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    bool leave = false;
    std::string last;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  // One thread more than there are engines, one after another, each alive until the last has
  // run its request.
  for (std::size_t i = 0; i <= kMostEngines; ++i) {
    {
      std::unique_lock lock(shared->mu);
      if (!shared->cv.wait_for(lock, 30s, [&] { return shared->done == i; })) break;
    }
    threads.emplace_back([shared, last = i == kMostEngines] {
      std::string got = last ? Report(R"j({"script":{"code":"return 7"},"tests":[{"name":"a"}]})j")
                             : Report(R"j({"script":{"code":"return 7"},"tests":[]})j");
      std::unique_lock lock(shared->mu);
      ++shared->done;
      if (last) shared->last = got;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return shared->leave; });
    });
  }
  {
    std::unique_lock lock(shared->mu);
    const bool all = shared->cv.wait_for(lock, 60s, [&] { return shared->done > kMostEngines; });
    EXPECT_TRUE(all) << shared->done << " of " << kMostEngines + 1 << " requests ended";
    EXPECT_NE(shared->last.find(R"("pass":true)"), std::string::npos) << shared->last;
    shared->leave = true;
    shared->cv.notify_all();
    if (!all) {
      // A thread still waiting for an engine never ends: it is left behind with what it shares.
      for (auto& t : threads) t.detach();
      return;
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
