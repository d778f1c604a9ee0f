#include "protocols/sequence/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sequence/node_fixtures.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

project::SequenceStep StepOf(std::string type, std::string label = "") {
  project::SequenceStep s;
  s.type = std::move(type);
  s.label = std::move(label);
  return s;
}

project::SequenceStep WriteOf(std::string tagId, base::Json constant, std::string label = "") {
  project::SequenceStep s = StepOf("write", std::move(label));
  s.tagId = std::move(tagId);
  s.value = project::SequenceValue{.from = "constant", .constant = std::move(constant)};
  return s;
}

project::SequenceStep WaitOf(std::int64_t ms, std::string label = "") {
  project::SequenceStep s = StepOf("wait", std::move(label));
  s.delayMs = ms;
  return s;
}

project::SequenceStep EndOf(std::string outcome, std::string message = "") {
  project::SequenceStep s = StepOf("end");
  s.outcome = std::move(outcome);
  s.message = std::move(message);
  return s;
}

project::SequenceCondition When(std::string tagId, std::string op, base::Json value) {
  return {.tagId = std::move(tagId), .op = std::move(op), .value = std::move(value)};
}

// A sequence device "Filler" over a store and a fake write function, on a fake clock.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    names_->names = {{"lvl", "Tank.Level"}, {"valve", "Valve.Cmd"}, {"bad", "Valve.Broken"}};
    names_->deviceOf = {{"lvl", "tank"}, {"valve", "plc"}, {"bad", "plc"}};
  }

  RunnerSetup Setup(project::Sequence spec) {
    project::Device device;
    device.id = "seq-1";
    device.name = "Filler";
    device.protocol = "sequence";
    RunnerSetup setup{
        .device = device,
        .spec = spec,
        .store = &store_,
        .write = [this](const base::Context&, std::string_view tagId, const base::Json& value,
                        std::string_view user) -> base::Status {
          std::lock_guard lock(mu_);
          writes_.push_back(fmt::format("{}={} by {}", tagId, base::WriteJson(value), user));
          if (tagId == "bad") return base::Fail("device offline");
          return {};
        },
        .logf = record_.Log(),
        .names = names_,
        .clock = &clock_,
        .lock = lock_};
    setup.targets = Targets(names_->deviceOf, spec);
    return setup;
  }
  std::unique_ptr<fixtures::RunningRunner> Running(project::Sequence spec) {
    runner_ = std::make_shared<Runner>(Setup(std::move(spec)));
    auto running = std::make_unique<fixtures::RunningRunner>(runner_, record_.Deliver());
    EXPECT_TRUE(testing::WaitUntil([&] { return !record_.Lines(": ready").empty(); }));
    return running;
  }
  base::Json WaitResult() {
    // The run's log line comes last.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return !record_.Lines(" OK (command").empty() || !record_.Lines(" FAILED").empty();
    }));
    auto results = record_.Values("result");
    return results.empty() ? base::Json() : base::Json::parse(results.back());
  }
  void Store(std::string id, tags::AnyValue v, std::string quality = "GOOD", std::string error = "",
             base::Time at = {}) {
    tags::Value value;
    value.tagId = std::move(id);
    value.value = std::move(v);
    value.quality = tags::Quality(std::move(quality));
    value.error = std::move(error);
    value.sourceTimestamp = at.IsZero() ? clock_.Now() : at;
    store_.Update(std::move(value));
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  base::FakeClock clock_;
  tags::Store store_{clock_};
  std::shared_ptr<TagNames> names_ = std::make_shared<TagNames>();
  std::shared_ptr<Interlock> lock_ = NewInterlock();
  fixtures::Recorder record_;
  std::shared_ptr<Runner> runner_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(RunRecordBytes, SortedCompactAndEscaped) {
  const base::Time start =
      base::Time::FromUnix(1'740'810'600, 250'000'000, base::Time::Zone::kLocal);
  RunRecord sequence{.command = base::Json("<fill & go>"),
                     .durationMs = 12034,
                     .startedAt = start,
                     .endedAt = start.Add(12034ms),
                     .id = "req-1",
                     .device = "Filler",
                     .message = "a < b",
                     .onFailure = "SKIPPED",
                     .outcome = "FAILED",
                     .run = 3,
                     .step = 2,
                     .stepLabel = "Fill"};
  EXPECT_EQ(WriteRecord(sequence),
            R"({"command":"\u003cfill \u0026 go\u003e","durationMs":12034,)"
            R"("endedAt":"2025-03-01T06:30:12Z","id":"req-1","message":"a \u003c b",)"
            R"("onFailure":"SKIPPED","outcome":"FAILED","run":3,"sequence":"Filler",)"
            R"("startedAt":"2025-03-01T06:30:00Z","step":2,"stepLabel":"Fill"})");

  RunRecord script{.command = base::Json(std::numeric_limits<double>::quiet_NaN()),
                   .startedAt = start,
                   .endedAt = start,
                   .script = true,
                   .device = "Calc",
                   .line = 7,
                   .message = "",
                   .outcome = "OK",
                   .run = 1,
                   .step = 4,
                   .stepLabel = "not for scripts"};
  EXPECT_EQ(WriteRecord(script),
            R"({"command":null,"durationMs":0,"endedAt":"2025-03-01T06:30:00Z","line":7,)"
            R"("message":"","outcome":"OK","run":1,"script":"Calc",)"
            R"("startedAt":"2025-03-01T06:30:00Z"})");
  script.line = 0;
  EXPECT_EQ(WriteRecord(script).find("line"), std::string::npos);
}

TEST_F(RunTest, OperandsSayWhyTheyAreNotUsable) {
  const base::Time now = clock_.Now();
  Store("lvl", 3.0, "BAD", "no reply");
  Store("valve", tags::AnyValue(), "GOOD");
  Store("bad", 1.0, "UNCERTAIN", "", now.Add(-1s));
  auto runner = std::make_shared<Runner>(Setup({}));
  StepRules rules(*runner);
  struct Case {
    std::string tagId;
    base::Time after;
    std::string value, problem;
  } cases[] = {
      {"", {}, "9", ""},
      {"gone", {}, "", "gone has not been read yet"},
      {"lvl", {}, "", "Tank.Level is bad (no reply)"},
      {"valve", {}, "", "Valve.Cmd has no value"},
      {"bad", now.Add(-2s), "1", ""},
      {"bad", now.Add(-1s), "", "Valve.Broken has not been read since the last write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tagId);
    auto operand = rules.OperandOf(c.tagId, std::int64_t{9}, c.after);
    EXPECT_EQ(operand.value ? FormatAny(*operand.value) : "", c.value);
    EXPECT_EQ(operand.problem, c.problem);
  }
  RunnerSetup bare = Setup({});
  bare.store = nullptr;
  auto storeless = std::make_shared<Runner>(bare);
  EXPECT_EQ(StepRules(*storeless).OperandOf("lvl", {}, {}).problem,
            "the tag store is not available");

  Store("lvl", 3.0);
  EXPECT_EQ(rules.Unmet(When("lvl", "ge", 5), {}),
            "Tank.Level did not become at least 5 (it is 3)");
  EXPECT_EQ(rules.Unmet(When("valve", "in", base::Json::parse("[1,2]")), {}),
            "Valve.Cmd did not become one of [1,2] (Valve.Cmd has no value)");
  EXPECT_EQ(rules.Unmet(When("", "notIn", 4), {}), "the command did not become none of 4");
  EXPECT_EQ(rules.Unmet(When("", "near", "x"), {}), "the command did not become near x");
}

TEST_F(RunTest, WrittenValuesComeFromCommandConstantOrTag) {
  Store("lvl", 12.0);
  auto runner = std::make_shared<Runner>(Setup({}));
  StepRules rules(*runner);
  const project::SequenceScale span{.inMin = 4, .inMax = 20, .outMin = 0, .outMax = 100};
  struct Case {
    std::optional<project::SequenceValue> value;
    std::string written, error;
  } cases[] = {
      {std::nullopt, "", "the write has no value"},
      {project::SequenceValue{.from = "command"}, "7", ""},
      {project::SequenceValue{.from = "constant", .constant = base::Json("on")}, "on", ""},
      {project::SequenceValue{.from = "constant"}, "", "the write has no value"},
      {project::SequenceValue{.from = "tag", .tagId = "lvl", .scale = span}, "50", ""},
      {project::SequenceValue{.from = "tag"}, "7", ""},
      {project::SequenceValue{.from = "tag", .tagId = "gone"}, "",
       "gone has not been read yet, so there is nothing to write"},
      {project::SequenceValue{.from = ""}, "",
       "the write takes its value from \"\", which this runtime does not know"},
      {project::SequenceValue{.from = "Command"}, "",
       "the write takes its value from \"Command\", which this runtime does not know"},
      {project::SequenceValue{.from = "constant", .constant = base::Json("abc"), .scale = span}, "",
       "abc is not a number, so it cannot be scaled"},
      {project::SequenceValue{.from = "constant",
                              .constant = base::Json(1),
                              .scale = project::SequenceScale{.inMin = 4, .inMax = 4}},
       "", "the scaling's input range is empty (4 to 4)"},
  };
  for (const Case& c : cases) {
    auto got = rules.ValueOf(c.value, std::int64_t{7});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(FormatAny(*got), c.written);
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// A condition on a reading older than the last write waits up to F for a newer one.
TEST_F(RunTest, WhenConditionWaitsForAFreshReading) {
  const base::Time wrote = clock_.Now();
  Store("lvl", 3.0, "GOOD", "", wrote);
  auto runner = std::make_shared<Runner>(Setup({}));
  StepRules rules(*runner);
  base::Result<bool> got = false;
  std::thread deciding([&] { got = rules.Holds({}, When("lvl", "eq", 3), {}, wrote, 100ms); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(100ms);
  deciding.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Tank.Level has not been read since the last write, so the condition could not be "
            "decided");
}

// Runs that end without waiting: how each step kind fails or is passed over.
TEST_F(RunTest, StepsFailWithTheirOwnTexts) {
  project::SequenceStep skipped = WriteOf("valve", 1);
  skipped.when = When("", "eq", 2);
  project::SequenceStep undecidable = WaitOf(0);
  undecidable.when = When("", "gt", "abc");
  project::SequenceStep fromTag = StepOf("write");
  fromTag.tagId = "valve";
  fromTag.value = project::SequenceValue{.from = "tag", .tagId = "gone"};
  struct Case {
    const char* name;
    std::vector<project::SequenceStep> steps;
    std::string outcome, message;
    std::int64_t step;
  } cases[] = {
      {"no steps", {}, "OK", "", 0},
      {"all skipped", {skipped, skipped}, "OK", "", 0},
      {"condition error",
       {WaitOf(0), undecidable},
       "FAILED",
       "1 cannot be compared with abc: both must be numbers",
       2},
      {"unknown type",
       {StepOf("Wait")},
       "FAILED",
       "step type \"Wait\" is not one this runtime runs",
       1},
      {"waitFor without condition",
       {StepOf("waitFor")},
       "FAILED",
       "the step has no condition to wait for",
       1},
      {"tag never read",
       {fromTag},
       "FAILED",
       "gone has not been read yet, so there is nothing to write",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_.Clear();
    project::Sequence spec;
    spec.steps.assign(c.steps.begin(), c.steps.end());
    auto running = Running(spec);
    ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
    base::Json result = WaitResult();
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(result["step"], c.step);
  }
  EXPECT_THAT(Writes(), IsEmpty());
}

TEST_F(RunTest, TimesOutAtALabelledStep) {
  project::Sequence spec;
  spec.timeoutMs = 3000;
  spec.steps = {WaitOf(10000, " Soak ")};
  auto running = Running(spec);
  ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(3s);
  base::Json result = WaitResult();
  EXPECT_EQ(result["message"], "timed out after 3s at step 1 (Soak)");
  EXPECT_EQ(result["stepLabel"], "Soak");
  EXPECT_EQ(result["durationMs"], 3000);
  EXPECT_THAT(record_.Lines("FAILED"),
              ElementsAre("warning sequence Filler: run 1 FAILED at step 1 (Soak) (command 1 from "
                          "a write to its command tag): timed out after 3s at step 1 (Soak)"));
  EXPECT_THAT(record_.Values("status"), ElementsAre("IDLE", "RUNNING", "FAILED"));
}

// Millisecond settings far beyond any run (1e13 ms is about 317 years) are held at the longest
// wait: none of them may wrap negative and end its wait at once.
TEST_F(RunTest, HugeMillisecondSettingsWaitInsteadOfWrapping) {
  constexpr std::int64_t kHuge = 10'000'000'000'000;
  project::SequenceStep waitFor = StepOf("waitFor");
  waitFor.until = When("lvl", "ge", 5);
  waitFor.timeoutMs = kHuge;
  project::SequenceStep guarded = WriteOf("valve", 2);
  guarded.when = When("lvl", "eq", 3);
  struct Case {
    std::string name;
    std::int64_t timeoutMs = 3000, freshMs = 0;
    std::vector<project::SequenceStep> steps;
    std::string outcome, message;
  } cases[] = {
      {.name = "run time-out",
       .timeoutMs = kHuge,
       .steps = {WaitOf(3000)},
       .outcome = "OK",
       .message = ""},
      {.name = "wait step",
       .steps = {WaitOf(kHuge)},
       .outcome = "FAILED",
       .message = "timed out after 3s at step 1"},
      {.name = "waitFor time-out",
       .steps = {waitFor},
       .outcome = "FAILED",
       .message = "timed out after 3s at step 1"},
      {.name = "fresh reading wait",
       .freshMs = kHuge,
       .steps = {WriteOf("valve", 1), guarded},
       .outcome = "FAILED",
       .message = "timed out after 3s at step 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_.Clear();
    Store("lvl", 3.0);
    project::Sequence spec;
    spec.timeoutMs = c.timeoutMs;
    spec.freshMs = c.freshMs;
    spec.steps.assign(c.steps.begin(), c.steps.end());
    auto running = Running(spec);
    ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
    // The runner's task and the run both wait on the clock before any time passes.
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    EXPECT_THAT(record_.Values("result"), IsEmpty());
    clock_.Advance(3s);
    base::Json result = WaitResult();
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result.value("message", ""), c.message);
  }
}

TEST_F(RunTest, EndStepsEndTheRun) {
  struct Case {
    std::string outcome, message, status, text;
    std::string line;
  } cases[] = {
      {"Fail", " ", "FAILED", "the sequence ended as failed",
       "warning sequence Filler: run 1 FAILED at step 2 (command 1 from a write to its command "
       "tag): the sequence ended as failed"},
      {"ok", " Done ", "OK", "Done",
       "info sequence Filler: run 1 OK (command 1 from a write to its command tag, 0 ms): Done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    record_.Clear();
    project::Sequence spec;
    spec.steps = {WriteOf("valve", 1), EndOf(c.outcome, c.message), WriteOf("valve", 2)};
    {
      auto running = Running(spec);
      ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
      base::Json result = WaitResult();
      EXPECT_EQ(result["outcome"], c.status);
      EXPECT_EQ(result["message"], c.text);
      EXPECT_EQ(result["step"], 2);
      EXPECT_FALSE(result.contains("stepLabel"));
      EXPECT_FALSE(result.contains("id"));
      EXPECT_THAT(record_.Lines(" run 1 "), ElementsAre(c.line));
    }
    EXPECT_EQ(Writes().back(), "valve=1 by Sequence Filler");
  }
  EXPECT_EQ(Writes().size(), 2u);  // the step after the end never ran
}

TEST_F(RunTest, WaitForABadTagFailsWithItsProblem) {
  Store("lvl", 3.0, "BAD", "no reply");
  for (std::string message : {"", " Tank not full "}) {
    SCOPED_TRACE(message);
    record_.Clear();
    project::SequenceStep wait = StepOf("waitFor");
    wait.until = When("lvl", "ge", 5);
    wait.timeoutMs = 100;
    wait.message = message;
    project::Sequence spec;
    spec.steps = {wait};
    auto running = Running(spec);
    ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the time-out and the first 25 ms poll
    clock_.Advance(100ms);
    base::Json result = WaitResult();
    EXPECT_EQ(result["message"],
              message.empty()
                  ? "Tank.Level did not become at least 5 (Tank.Level is bad (no reply)) within "
                    "100ms"
                  : "Tank not full");
  }
}

TEST_F(RunTest, OnFailureStepsRunOnlyAfterAWrite) {
  project::SequenceStep guarded = WriteOf("valve", 5);
  guarded.when = When("", "eq", "never");  // skipped
  struct Case {
    const char* name;
    std::vector<project::SequenceStep> steps, onFailure;
    std::string message, word;
  } cases[] = {
      {"nothing written",
       {EndOf("fail")},
       {WriteOf("valve", 0)},
       "the sequence ended as failed; the On failure steps did not run: nothing had been written",
       "SKIPPED"},
      {"ran",
       {WriteOf("valve", 1), EndOf("fail", "overfill")},
       {WriteOf("valve", 0), guarded},
       "overfill; the On failure steps ran",
       "OK"},
      {"problems",
       {WriteOf("valve", 1), WriteOf("bad", 1)},
       {EndOf("ok"), WriteOf("bad", 0, "Close"), WriteOf("valve", 0)},
       "writing 1 to Valve.Broken: device offline; On failure step 1 is an End, which the On "
       "failure steps do not have; On failure step 2 (Close) failed: writing 0 to Valve.Broken: "
       "device offline",
       "FAILED"},
      {"no On failure steps", {EndOf("fail")}, {}, "the sequence ended as failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_.Clear();
    project::Sequence spec;
    spec.steps.assign(c.steps.begin(), c.steps.end());
    spec.onFailure = c.onFailure;
    auto running = Running(spec);
    ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
    base::Json result = WaitResult();
    EXPECT_EQ(result["outcome"], "FAILED");
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(result.value("onFailure", ""), c.word);
  }
  EXPECT_THAT(Writes(), ElementsAre("valve=1 by Sequence Filler", "valve=0 by Sequence Filler",
                                    "valve=1 by Sequence Filler", "bad=1 by Sequence Filler",
                                    "bad=0 by Sequence Filler", "valve=0 by Sequence Filler"));
}

// The wait for the interlock counts against the run's time; its On failure steps get a full T.
TEST_F(RunTest, InterlockWaitShortensTheRunButNotItsOnFailureSteps) {
  ASSERT_TRUE(lock_->Acquire({}, {"plc"}, "Mixer"));
  project::Sequence spec;
  spec.timeoutMs = 60000;
  spec.steps = {WriteOf("valve", 1), WaitOf(50000)};
  spec.onFailure = {WriteOf("valve", 0), WaitOf(50000)};
  auto running = Running(spec);
  ASSERT_TRUE((*running)->Start(1, kFromCommandTag, "req-9"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !record_.Lines("waits for").empty(); }));
  EXPECT_THAT(record_.Values("status"), ElementsAre("IDLE", "WAITING"));
  EXPECT_THAT(record_.Values("message").back(),
              "waiting for Mixer, which writes to the same device");
  EXPECT_THAT(record_.Lines("waits for"),
              ElementsAre("info sequence Filler: run 1 waits for Mixer, which writes to the same "
                          "device"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(20s);
  lock_->Release({"plc"});
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the time-out and the 50 s wait
  clock_.Advance(40s);
  // The On failure steps have begun once they wrote; then their wait sleeps beside their time-out.
  ASSERT_TRUE(testing::WaitUntil([&] { return Writes().size() == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Past what the run had left, short of a full T: the On failure wait goes on.
  clock_.Advance(31s);
  EXPECT_FALSE(testing::WaitUntil([&] { return !record_.Values("result").empty(); }, 300ms));
  clock_.Advance(19s);
  base::Json result = WaitResult();
  EXPECT_EQ(result["message"], "timed out after 1m0s at step 2; the On failure steps ran");
  EXPECT_EQ(result["onFailure"], "OK");
  EXPECT_EQ(result["id"], "req-9");
  EXPECT_EQ(result["durationMs"], 110000);
  // Given back last, after the log line.
  EXPECT_TRUE(testing::WaitUntil([&] { return lock_->Holder({"plc"}).empty(); }));
}

TEST_F(RunTest, ATriggerStartCarriesNoRequestIdentifier) {
  project::Sequence spec;
  spec.triggerTagId = "lvl";
  auto running = Running(spec);
  Store("lvl", 1.0);
  Store("lvl", 2.0);
  base::Json result = WaitResult();
  EXPECT_EQ(result["command"], 2.0);
  EXPECT_FALSE(result.contains("id"));
  EXPECT_THAT(record_.Lines(" OK ("),
              ElementsAre("info sequence Filler: run 1 OK (command 2 from tag Tank.Level, 0 ms)"));
}

// Stopped during a wait of its main steps or of its On failure steps, a run publishes no
// outcome, says where it was cut short and gives its devices back.
TEST_F(RunTest, AStopDuringAWaitPublishesNothing) {
  struct Case {
    const char* name;
    std::vector<project::SequenceStep> steps, onFailure;
    std::size_t sleepers;  // the time-outs and the wait
    std::string line;
  } cases[] = {
      {"main steps",
       {WriteOf("valve", 1), WaitOf(10000, "Settle")},
       {},
       2,
       "warning sequence Filler: run 1 was cut short at step 2 (Settle): the gateway stopped it"},
      {"On failure steps",
       {WriteOf("valve", 1), WriteOf("bad", 1)},
       {WaitOf(10000, "Drain"), WriteOf("valve", 0)},
       3,
       "warning sequence Filler: run 1 was cut short in its On failure steps: the gateway "
       "stopped it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_.Clear();
    project::Sequence spec;
    spec.steps.assign(c.steps.begin(), c.steps.end());
    spec.onFailure.assign(c.onFailure.begin(), c.onFailure.end());
    auto running = Running(spec);
    ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
    ASSERT_TRUE(clock_.WaitForSleepers(c.sleepers));
    running->Stop();
    EXPECT_THAT(record_.Values("result"), IsEmpty());
    EXPECT_EQ(record_.Values("status").back(), "RUNNING");
    EXPECT_THAT(record_.Lines("cut short"), ElementsAre(c.line));
    EXPECT_EQ(lock_->Holder({"plc"}), "");
  }
  // The On failure step after the cut-short wait never ran.
  EXPECT_EQ(Writes().back(), "bad=1 by Sequence Filler");
}

// The threads of the process, by their kernel identifiers.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// A run's time-out is watched on a thread the runs share: successive runs start no thread.
TEST_F(RunTest, SuccessiveRunsStartNoThread) {
  project::Sequence spec;
  spec.steps = {WaitOf(1000)};
  auto running = Running(spec);
  std::set<std::string> seen;
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE((*running)->Start(run, kFromCommandTag));
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the time-out and the wait
    const std::set<std::string> now = ThreadIds();
    if (run > 1) {
      for (const std::string& id : now) EXPECT_TRUE(seen.contains(id)) << "a new thread " << id;
    }
    seen.insert(now.begin(), now.end());
    clock_.Advance(1s);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return record_.Values("result").size() >= static_cast<std::size_t>(run); }));
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
