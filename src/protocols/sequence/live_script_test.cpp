#include "protocols/sequence/live_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sequence/node_fixtures.hpp"
#include "protocols/sequence/values.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A script device "Calc" over a tag store, a fake write function and a fake clock. Its aliases:
// Speed and Run (may be written; speed from 0 to 100) and Level, all on device plc; Stock on
// device yard.
class LiveScriptTest : public ::testing::Test {
 protected:
  void Build(std::string code, std::int64_t freshMs = 0) {
    project::Script script{
        .code = std::move(code),
        .tags = {{" Speed ", "spd"}, {"Level", "lvl"}, {"Run", "run"}, {"Stock", "stk"}},
        .writes = {{.tagId = "spd", .min = 0.0, .max = 100.0}, {.tagId = "run"}},
        .outputs = {{.name = "Total", .type = "number"}, {.name = "Flag", .type = "BOOL"}},
        .freshMs = freshMs};
    auto deviceOf = std::make_shared<const DeviceOf>(
        DeviceOf{{"spd", "plc"}, {"lvl", "plc"}, {"run", "plc"}, {"stk", "yard"}});
    auto env = NewScriptEnv(deviceOf, script);
    ASSERT_TRUE(env) << env.error().Message();
    auto names = std::make_shared<TagNames>();
    names->names = {{"lvl", "PLC.Level"}, {"stk", "Yard.Stock"}};
    runner_ = std::make_shared<Runner>(RunnerSetup{
        .device = {.id = "c1", .name = "Calc"},
        .spec = {.freshMs = freshMs},
        .store = &store_,
        .write = [this](const base::Context&, std::string_view tagId, const base::Json& value,
                        std::string_view user) -> base::Status {
          writes_.push_back(fmt::format("{}={} by {}", tagId, value.dump(), user));
          if (value == -1) return base::Fail("device offline");
          if (tagId == "spd") Read("lvl", 1.0, 1ms);  // the device answers at once
          return {};
        },
        .logf = record_.Log(),
        .names = names,
        .clock = &clock_,
        .script = true,
        .env = *env});
  }

  // A reading of `tagId` taken `age` before now (negative: after).
  void Read(std::string tagId, tags::AnyValue value, base::Duration after = -1s) {
    store_.Update(tags::Value{.tagId = std::move(tagId),
                              .value = std::move(value),
                              .quality = "GOOD",
                              .sourceTimestamp = clock_.Now().Add(after)});
  }

  ScriptResult Run() {
    LiveHost host(*runner_, cancel_.Get(), emit_, progress_);
    ScriptRun run{.host = &host,
                  .fresh = runner_->Spec().freshMs > 0
                               ? std::chrono::milliseconds(runner_->Spec().freshMs)
                               : base::Duration(5s),
                  .limit = 1min};
    return RunScript(cancel_.Get(), *runner_->Setup().env->prog, run);
  }

  base::FakeClock clock_;
  tags::Store store_{clock_};
  fixtures::Recorder record_;
  sources::Deliver emit_ = record_.Deliver();
  Progress progress_;
  base::CancelSource cancel_;
  std::vector<std::string> writes_;
  std::shared_ptr<Runner> runner_;
};

std::string Catching(std::string_view call) {
  return fmt::format("try {{ {} }} catch (e) {{ return e.message; }}\nreturn 'passed';", call);
}

TEST_F(LiveScriptTest, WritesPassTheirChecksInOrder) {
  struct Case {
    std::string call;
    std::string result;
  } cases[] = {
      {"write('Level', 1)",
       "1 was not written to Level: the tag is not in the script's \"May write\" list"},
      {"write('pressure', 1)", "\"pressure\" is not among the tags this script can use"},
      {"write('speed', 100.5)",
       "100.5 was not written to speed: the script may write 100 or less there"},
      {"write('speed', 'fast')",
       "fast was not written to speed: the tag takes a number in a range, and this is not a "
       "number"},
      {"write('RUN', -1)", "writing -1 to RUN: device offline"},
      {"write('  SPEED ', ' 50 ')", "passed"},
      {"write('run', true)", "passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Build(Catching(c.call));
    EXPECT_EQ(Run().message, c.result);
  }
  // A refused or failed write does not count as written; the user names the script.
  EXPECT_THAT(writes_, ElementsAre("run=-1.0 by Script Calc", "spd=\" 50 \" by Script Calc",
                                   "run=true by Script Calc"));
  EXPECT_TRUE(progress_.wrote);
  EXPECT_EQ(progress_.lastWrite, clock_.Now());
}

TEST_F(LiveScriptTest, OneRunWritesAtMostAThousandTimes) {
  Build(
      "for (let i = 0; i < 1000; i++) {\n  try { write('run', i % 2 ? -1 : 1); } catch (e) "
      "{}\n}\n" +
      Catching("write('run', 2)"));
  EXPECT_EQ(Run().message, "2 was not written to run: one run writes at most 1000 times");
  EXPECT_EQ(writes_.size(), 1000u);
}

TEST_F(LiveScriptTest, ReadsAfterAWriteTakeOnlyNewerValues) {
  Read("lvl", 3.0);
  Read("stk", 8.0);
  Build("return [read('level'), read(' STOCK ')].join();");
  EXPECT_EQ(Run().message, "3,8");

  // After the write to run, the level of the same device is older than the write.
  Build("write('run', 1);\nreturn read('stock') + ':' + read('level', 'fallback');", 1000);
  {
    fixtures::Ticker ticker(clock_, 25ms);
    EXPECT_EQ(Run().message, "8:fallback");
  }
  Build("write('run', 1);\nread('level');", 1000);
  {
    fixtures::Ticker ticker(clock_, 25ms);
    ScriptResult r = Run();
    EXPECT_EQ(r.message,
              "PLC.Level has not been read since the last write, so it could not be read");
    EXPECT_EQ(r.line, 2);
  }
  // The write function's device answers with a newer reading: read takes it at once.
  Build("write('speed', 5);\nreturn read('level');", 1000);
  EXPECT_EQ(Run().message, "1");
}

// A freshness wait of 1e13 ms (about 317 years) is held at the longest wait, so read waits for a
// newer reading until the run's own time-out instead of giving up at once.
TEST_F(LiveScriptTest, AHugeFreshnessWaitLastsUntilTheRunsTimeOut) {
  Read("lvl", 3.0);
  Build("write('run', 1);\nreturn read('level', 'fallback');", 10'000'000'000'000);
  ClockDeadline run(cancel_.Get(), clock_, clock_.Now().Add(3s));
  fixtures::Ticker ticker(clock_, 25ms);
  ScriptWork work = RunLiveScript(*runner_, run, cancel_.Get(), progress_, 3s, emit_,
                                  Command{.value = 1, .source = std::string(kFromCommandTag)});
  EXPECT_EQ(work.outcome.status, "FAILED");
  // The run's own time-out ends it, not a freshness wait that gave up at once ("could not be
  // read"); where the script stood when it ended depends on the ticker's last tick.
  EXPECT_EQ(work.outcome.message, "timed out after 3s");
}

TEST_F(LiveScriptTest, WaitForPollsTheStore) {
  Read("lvl", 3.0);
  Build("return waitFor('level', 3);");
  const base::Time start = clock_.Now();
  EXPECT_EQ(Run().message, "3");
  EXPECT_EQ(clock_.Now(), start);
  Build("return waitFor('level', (v) => v > 5, 60);");
  {
    // The level changes while waitFor sleeps; its next look finds it.
    std::thread later([&] {
      clock_.WaitForSleepers(1);
      Read("lvl", 6.0);
      clock_.Advance(25ms);
    });
    EXPECT_EQ(Run().message, "6");
    later.join();
  }
  Build("waitFor('level', 9, 0.1);");
  {
    fixtures::Ticker ticker(clock_, 25ms);
    EXPECT_EQ(Run().message, "level did not become 9 within 100ms (it is 6)");
  }
}

TEST_F(LiveScriptTest, PublishesOutputsAndProgress) {
  struct Case {
    std::string call;
    std::string result;
  } cases[] = {
      {"publish('total', ' 12.5 ')", "passed"},
      {"publish(' FLAG ', 'on')", "passed"},
      {"publish('nope', 1)", "\"nope\" is not one of the script's outputs"},
      {"publish('Total', 'abc')", "output Total is a number, and abc is not one"},
      {"progress('half way')", "passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Build(Catching(c.call));
    EXPECT_EQ(Run().message, c.result);
  }
  EXPECT_THAT(record_.Values("out:total"), ElementsAre("12.5"));
  EXPECT_THAT(record_.Values("out:flag"), ElementsAre("true"));
  EXPECT_THAT(record_.Values("message"), ElementsAre("half way"));
}

TEST_F(LiveScriptTest, LogsFiftyLinesAndOneWarning) {
  Build("for (let i = 1; i <= 60; i++) {\n  (i % 2 ? log : console.error)('line', i);\n}");
  EXPECT_EQ(Run().outcome, "OK");
  std::vector<std::string> lines = record_.Lines();
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "info script Calc: line 1");
  EXPECT_EQ(lines[49], "info script Calc: line 50");
  EXPECT_EQ(lines[50],
            "warning script Calc: more than 50 log lines in one run; the rest are dropped");
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
