#include "protocols/sequence/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocols/sequence/node_fixtures.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    names_->names = {{"trig", "Line.Trigger"}};
    names_->deviceOf = {{"trig", "line"}};
  }

  RunnerSetup Setup(project::Sequence spec, std::int64_t step = 0) {
    project::Device device;
    device.id = "seq-1";
    device.name = "Filler";
    device.protocol = "sequence";
    return RunnerSetup{.device = device,
                       .spec = std::move(spec),
                       .store = &store_,
                       .logf = record_.Log(),
                       .names = names_,
                       .clock = &clock_,
                       .lock = lock_,
                       .targets = {"plc"},
                       .execute = stub_.Fn(step)};
  }
  std::shared_ptr<Runner> Make(RunnerSetup setup) {
    return std::make_shared<Runner>(std::move(setup));
  }
  // Starts the runner and waits until it is idle (and follows its trigger).
  std::unique_ptr<fixtures::RunningRunner> Running(std::shared_ptr<Runner> runner) {
    auto running = std::make_unique<fixtures::RunningRunner>(std::move(runner), record_.Deliver());
    EXPECT_TRUE(testing::WaitUntil([&] { return !record_.Lines(": ready").empty(); }));
    return running;
  }
  void Trigger(tags::AnyValue v, base::Time at = {}, std::string quality = "GOOD") {
    tags::Value value;
    value.tagId = "trig";
    value.value = std::move(v);
    value.quality = tags::Quality(std::move(quality));
    value.sourceTimestamp = at;
    store_.Update(std::move(value));
  }

  base::FakeClock clock_;
  tags::Store store_{clock_};
  std::shared_ptr<TagNames> names_ = std::make_shared<TagNames>();
  std::shared_ptr<Interlock> lock_ = NewInterlock();
  fixtures::Recorder record_;
  fixtures::StubRun stub_;
};

TEST_F(RunnerTest, PublishesItsIdleStateAndTheReadyLine) {
  project::Sequence spec;
  spec.steps.resize(2);
  auto running = Running(Make(Setup(spec)));
  EXPECT_THAT(record_.Keys(), ElementsAre("status", "step", "message", "runs"));
  EXPECT_THAT(record_.Values("status"), ElementsAre("IDLE"));
  EXPECT_THAT(record_.Values("runs"), ElementsAre("0"));
  EXPECT_THAT(record_.Lines("ready"),
              ElementsAre("info sequence Filler: ready, 2 steps; started by a write to its "
                          "command tag"));
}

TEST_F(RunnerTest, TriggerNoteNamesWhatStartsARun) {
  project::SequenceSchedule every;
  every.everyMs = 5000;
  struct Case {
    std::string triggerTagId, triggerOn;
    std::vector<project::SequenceSchedule> schedules;
    std::string note;
  } cases[] = {
      {"", "", {}, "; started by a write to its command tag"},
      {"", "", {every, every}, "; started on 2 schedule(s), and by a write to its command tag"},
      {"trig", "UPDATE", {}, "; started by every new value of Line.Trigger"},
      {"trig", "", {every}, "; started when Line.Trigger changes"},
      {"gone", "change", {}, "; started when gone changes"},
  };
  for (const Case& c : cases) {
    project::Sequence spec;
    spec.triggerTagId = c.triggerTagId;
    spec.triggerOn = c.triggerOn;
    spec.schedules = c.schedules;
    EXPECT_EQ(Make(Setup(spec))->TriggerNote(), c.note);
  }
}

// Queue mode: commands during a run wait, the newest replacing the older ones.
TEST_F(RunnerTest, QueueKeepsOnlyTheNewestCommandDuringARun) {
  project::Sequence spec;
  spec.whenBusy = "skip";  // any word but ignore queues
  auto running = Running(Make(Setup(spec)));
  stub_.Hold();
  ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  for (int v : {2, 3, 4}) EXPECT_TRUE((*running)->Start(v, kFromCommandTag));
  EXPECT_THAT(record_.Lines("replaces"),
              ElementsAre("info sequence Filler: command 3 replaces 2, which had not started yet",
                          "info sequence Filler: command 4 replaces 3, which had not started yet"));
  stub_.Open();
  ASSERT_TRUE(stub_.WaitForRuns(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_THAT(stub_.Values(), ElementsAre("1", "4"));
  EXPECT_EQ((*running)->RunCount(), 2);
}

TEST_F(RunnerTest, IgnoreModeRefusesWhileBusy) {
  project::Sequence spec;
  spec.whenBusy = "IGNORE";
  auto running = Running(Make(Setup(spec, 3)));
  stub_.Hold();
  ASSERT_TRUE((*running)->Start("go", kFromCommandTag, "req-1"));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  base::Status refused = (*running)->Start(7, kFromCommandTag);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kBusy));
  EXPECT_EQ(refused.error().Message(), "the sequence is busy (step 3); the command was not taken");
  EXPECT_THAT(record_.Lines("refused"),
              ElementsAre("warning sequence Filler: a command (7) from a write to its command "
                          "tag was refused: a run is at step 3"));
  stub_.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_EQ((*running)->RunCount(), 1);
  EXPECT_EQ(stub_.Commands().front().id, "req-1");
}

// Another node holding one of this node's devices: refused in ignore mode, taken in queue mode
// (the run then waits in the interlock); the node's own name never refuses it.
TEST_F(RunnerTest, HolderOfItsDeviceRefusesOnlyInIgnoreMode) {
  struct Case {
    std::string whenBusy, holder, error;
  } cases[] = {
      {"ignore", "Mixer",
       "the sequence is busy: Mixer is running on the same device; the command was not taken"},
      {"queue", "Mixer", ""},
      {"ignore", "Filler", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whenBusy + " " + c.holder);
    auto lock = NewInterlock();
    ASSERT_TRUE(lock->Acquire({}, {"other", "plc"}, c.holder));
    project::Sequence spec;
    spec.whenBusy = c.whenBusy;
    RunnerSetup setup = Setup(spec);
    setup.lock = lock;
    base::Status st = Make(std::move(setup))->Start(1, kFromSchedule);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), kBusy));
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  EXPECT_THAT(record_.Lines("refused"),
              ElementsAre("warning sequence Filler: a command (1) from its schedule was refused: "
                          "Mixer is running on the same device"));
}

TEST_F(RunnerTest, ChangeTriggerStartsOnEachNewValue) {
  project::Sequence spec;
  spec.triggerTagId = "trig";
  auto running = Running(Make(Setup(spec)));
  for (double v : {1.0, 1.0, 2.0}) Trigger(v);
  ASSERT_TRUE(stub_.WaitForRuns(1));
  for (double v : {2.0, 1.0}) Trigger(v);
  ASSERT_TRUE(stub_.WaitForRuns(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_THAT(stub_.Values(), ElementsAre("2", "1"));
  // A value taken wrongly would have run, or been replaced by the next one taken.
  EXPECT_THAT(record_.Lines("replaces"), IsEmpty());
  EXPECT_EQ(stub_.Commands().front().source, "tag Line.Trigger");
  EXPECT_EQ(stub_.Commands().front().id, "");
}

// Values that carry nothing usable neither start a run nor change what the trigger remembers.
TEST_F(RunnerTest, UnusableTriggerValuesChangeNothing) {
  project::Sequence spec;
  spec.triggerTagId = "trig";
  auto running = Running(Make(Setup(spec)));
  Trigger(1.0);
  Trigger(5.0, {}, "BAD");
  Trigger(tags::AnyValue(), {}, "GOOD");
  Trigger(1.0);  // still the remembered value
  Trigger(5.0);
  ASSERT_TRUE(stub_.WaitForRuns(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_THAT(stub_.Values(), ElementsAre("5"));
  EXPECT_THAT(record_.Lines("replaces"), IsEmpty());
}

TEST_F(RunnerTest, UpdateTriggerTakesOnlyNewerSourceTimes) {
  project::Sequence spec;
  spec.triggerTagId = "trig";
  spec.triggerOn = "update";
  const base::Time began = clock_.Now();
  auto running = Running(Make(Setup(spec)));
  Trigger(1.0, began.Add(-1s));  // before Run began
  Trigger(2.0, began.Add(1s));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  Trigger(3.0, began.Add(1s));     // the same time
  Trigger(4.0, began.Add(500ms));  // older
  Trigger(5.0, began.Add(2s));
  ASSERT_TRUE(stub_.WaitForRuns(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_THAT(stub_.Values(), ElementsAre("2", "5"));
  // A value taken wrongly would have run, or been replaced by the next one taken.
  EXPECT_THAT(record_.Lines("replaces"), IsEmpty());
}

TEST_F(RunnerTest, IntervalScheduleHasAOneSecondFloor) {
  project::Sequence spec;
  project::SequenceSchedule fast;
  fast.everyMs = 200;
  spec.schedules = {fast};
  auto running = Running(Make(Setup(spec)));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(999ms);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_THAT(stub_.Values(), IsEmpty());
  clock_.Advance(1ms);
  ASSERT_TRUE(stub_.WaitForRuns(1));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(999ms);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(stub_.Commands().size(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(stub_.WaitForRuns(2));
  EXPECT_THAT(stub_.Values(), ElementsAre("0", "0"));  // no value: the command 0
  EXPECT_EQ(stub_.Commands().back().source, "its schedule");
}

// 1e13 ms is about 317 years: the schedule is held at the longest period, never wrapped to the
// one-second floor.
TEST_F(RunnerTest, HugeIntervalScheduleDoesNotComeWithinTheRun) {
  project::Sequence spec;
  project::SequenceSchedule rare;
  rare.everyMs = 10'000'000'000'000;
  spec.schedules = {rare};
  auto running = Running(Make(Setup(spec)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    clock_.Advance(1h);
  }
  // A tick that came has started its run before the schedule slept again: a command now runs
  // first only if none did.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  ASSERT_TRUE((*running)->Start(7, kFromCommandTag));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  EXPECT_THAT(stub_.Values(), ElementsAre("7"));
}

TEST_F(RunnerTest, CalendarScheduleStartsAtItsTime) {
  testing::ScopedTz utc("UTC");
  clock_.Set(base::Time::FromUnix(1'767'248'990, 0, base::Time::Zone::kLocal));  // 06:29:50
  project::Sequence spec;
  project::SequenceSchedule morning;
  morning.at = {"06:30"};
  morning.value = base::Json("shift");
  spec.schedules = {morning};
  auto running = Running(Make(Setup(spec)));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(9s);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_THAT(stub_.Values(), IsEmpty());
  clock_.Advance(1s);
  ASSERT_TRUE(stub_.WaitForRuns(1));
  EXPECT_THAT(stub_.Values(), ElementsAre("shift"));
}

TEST_F(RunnerTest, ScriptRunnerNeverPublishesAStep) {
  project::Sequence spec;
  RunnerSetup setup = Setup(spec, 2);
  setup.script = true;
  setup.device.name = "Calc";
  auto running = Running(Make(std::move(setup)));
  ASSERT_TRUE((*running)->Start(1, kFromCommandTag));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_THAT(record_.Keys(), ElementsAre("status", "message", "runs"));
  EXPECT_THAT(record_.Lines("ready"),
              ElementsAre("info script Calc: ready; started by a write to its command tag"));
}

// The runtime's own run publishes the run's start: a new runner shows 0 runs, then 1.
TEST_F(RunnerTest, RunsCountFromZero) {
  RunnerSetup setup = Setup({});
  setup.execute = nullptr;
  auto running = Running(Make(std::move(setup)));
  ASSERT_TRUE((*running)->Start(base::Json("fill"), kFromCommandTag));
  ASSERT_TRUE(testing::WaitUntil([&] { return record_.Values("runs").size() == 2; }));
  EXPECT_THAT(record_.Values("runs"), ElementsAre("0", "1"));
  EXPECT_THAT(record_.Values("command"), ElementsAre("fill"));
}

TEST(ScriptLog, RewritesTheFirstSequencePrefix) {
  std::vector<std::string> lines;
  diag::LogFn log =
      ScriptLog([&](std::string_view, std::string_view m) { lines.emplace_back(m); }, "Calc");
  diag::Logf(log, "info", "sequence {}: run 1 OK", "Calc");
  diag::Logf(log, "info", "sequence Other: as it was");
  EXPECT_THAT(lines, ElementsAre("script Calc: run 1 OK", "sequence Other: as it was"));
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
