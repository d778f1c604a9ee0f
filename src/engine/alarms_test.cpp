#include "engine/alarms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "routing/delivery.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::engine {
namespace {

using base::Json;
using base::Time;
using ::testing::ElementsAre;
using ::testing::Pair;

// What the destinations of a test received.
struct Sink {
  std::mutex mu;
  std::vector<adapter::Message> messages;

  std::vector<adapter::Message> Take() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

class RecordingDestination : public adapter::Destination {
 public:
  explicit RecordingDestination(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  void Close() override {}
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    std::lock_guard lock(sink_->mu);
    sink_->messages.push_back(m);
    return {};
  }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<Sink> sink_;
};

class ServingDestination : public adapter::TagServer {
 public:
  explicit ServingDestination(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  void Close() override {}
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    std::lock_guard lock(sink_->mu);
    sink_->messages.push_back(m);
    return {};
  }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
  void Configure(const std::vector<adapter::TagInfo>&) override {}
  void Update(const adapter::TagUpdate&) override {}

 private:
  std::shared_ptr<Sink> sink_;
};

project::Tag AlarmTag(std::string id, std::string name, std::string unit, bool enabled = true) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.unit = std::move(unit);
  t.enabled = enabled;
  t.source.deviceId = "dev1";
  return t;
}

project::Alarm MakeAlarm(std::string id, std::string type, std::string tagId, double limit) {
  project::Alarm a;
  a.id = id;
  a.name = id;
  a.enabled = true;
  a.type = std::move(type);
  a.tagId = std::move(tagId);
  a.limit = limit;
  a.severity = "warning";
  return a;
}

class AlarmTest : public ::testing::Test {
 protected:
  AlarmTest() : start_(clock_.Now()) {
    project_.name = "My Plant";
    project::Device dev;
    dev.id = "dev1";
    dev.name = "Line 1";
    dev.enabled = true;
    project_.devices.push_back(dev);
    project_.tags.push_back(AlarmTag("t-temp", "Temp", "C"));
    project_.tags.push_back(AlarmTag("t-level", "Level", ""));
    project_.tags.push_back(AlarmTag("t-state", "State", ""));
    project_.tags.push_back(AlarmTag("t-run", "Run", ""));
    project_.tags.push_back(AlarmTag("t-off", "Off", "", false));
  }
  ~AlarmTest() override {
    if (remove_) remove_();
    engine_.reset();
    for (auto& [id, d] : workers_) d->Stop();
  }

  AlarmEngine& Build(std::vector<project::Alarm> alarms) {
    project_.alarms = project::List<project::Alarm>(std::move(alarms));
    engine_ = std::make_unique<AlarmEngine>(
        project_, store_, history_,
        [this](std::string_view id) -> routing::Delivery* {
          auto it = workers_.find(std::string(id));
          return it == workers_.end() ? nullptr : it->second.get();
        },
        clock_,
        [this](std::string_view level, std::string_view message) {
          std::lock_guard lock(logMu_);
          logs_.emplace_back(level, message);
        });
    remove_ = store_.Subscribe(engine_->Listener());
    return *engine_;
  }

  // A delivery worker of a destination identifier, started.
  void AddWorker(const std::string& id, std::unique_ptr<adapter::Destination> dest) {
    auto d =
        std::make_unique<routing::Delivery>(id, std::move(dest), nullptr, "", 0, diag::LogFn{});
    d->Start(base::Context());
    workers_[id] = std::move(d);
  }

  void At(std::int64_t ms) { clock_.Set(start_.Add(std::chrono::milliseconds(ms))); }
  void Put(std::int64_t ms, const std::string& tagId, tags::AnyValue v) {
    At(ms);
    tags::Value value;
    value.tagId = tagId;
    value.value = std::move(v);
    value.quality = tags::kGood;
    value.sourceTimestamp = clock_.Now();
    store_.Update(std::move(value));
  }
  std::int64_t Ms(Time t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.Sub(start_)).count();
  }
  // The history's events, oldest first, as (event, milliseconds from the start).
  std::vector<std::pair<std::string, std::int64_t>> Events() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto events = history_.Events(0);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      out.emplace_back(it->event, Ms(it->time));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> Logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  base::FakeClock clock_;
  const Time start_;
  testing::TempDir dir_;
  tags::Store store_{clock_};
  AlarmHistory history_{dir_.Path()};
  project::Project project_;
  std::map<std::string, std::unique_ptr<routing::Delivery>> workers_;
  std::unique_ptr<AlarmEngine> engine_;
  base::Remover remove_;
  std::mutex logMu_;
  std::vector<std::pair<std::string, std::string>> logs_;
};

// ---- limits, deadband and delays ----

struct Step {
  enum Kind { kValue, kQuality, kTick };
  std::int64_t ms;
  Kind kind;
  double value = 0;
  const char* quality = "";
};
Step V(std::int64_t ms, double v) { return {ms, Step::kValue, v}; }
Step Q(std::int64_t ms, const char* q) { return {ms, Step::kQuality, 0, q}; }
Step T(std::int64_t ms) { return {ms, Step::kTick}; }

struct LimitCase {
  const char* name;
  const char* type;
  double limit;
  double deadband;
  std::int64_t onDelayMs;
  std::int64_t offDelayMs;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::int64_t>> want;
};

TEST_F(AlarmTest, LimitsDeadbandAndDelays) {
  const std::vector<LimitCase> cases = {
      {"high raises at the limit and holds until the deadband is passed",
       "high",
       80,
       5,
       0,
       0,
       {V(0, 79.9), V(100, 80), V(200, 77), V(300, 75), V(400, 74.9), V(500, 79.9), V(600, 80)},
       {{"raised", 100}, {"cleared", 400}, {"raised", 600}}},
      {"low raises at the limit and holds until the deadband is passed",
       "low",
       10,
       2,
       0,
       0,
       {V(0, 10.1), V(100, 10), V(200, 11.5), V(300, 12), V(400, 12.1)},
       {{"raised", 100}, {"cleared", 400}}},
      {"an on delay not reached raises nothing; one reached raises once",
       "high",
       80,
       0,
       3000,
       0,
       {V(0, 90), T(500), T(1000), T(1500), T(2000), V(2000, 70), T(2500), T(3000), T(3500),
        V(5000, 90), T(5500), T(6000), T(6500), T(7000), T(7500), T(8000), T(8500), V(8600, 95)},
       {{"raised", 8000}}},
      {"a return inside the off delay starts it again",
       "high",
       80,
       0,
       0,
       2000,
       {V(0, 90), V(500, 70), V(1000, 85), V(1500, 70), T(2500), T(3000), T(3500), T(4000)},
       {{"raised", 0}, {"cleared", 3500}}},
      {"an unusable quality keeps the alarm and restarts the off delay",
       "high",
       80,
       0,
       0,
       1000,
       {V(0, 90), V(500, 70), Q(1000, "TIMEOUT"), T(1500), V(1600, 70), T(2000), T(2500), T(2600)},
       {{"raised", 0}, {"cleared", 2600}}},
      {"an on delay longer than any clock reaches",
       "high",
       80,
       0,
       std::numeric_limits<std::int64_t>::max(),
       0,
       {V(0, 90), T(500), V(1000, 95)},
       {}},
      {"an unusable quality restarts the on delay",
       "low",
       10,
       0,
       1000,
       0,
       {V(0, 5), T(500), Q(600, "BAD"), V(700, 5), T(1500), T(1700)},
       {{"raised", 1700}}},
      {"a clock set back an hour restarts the on delay from the new time",
       "high",
       80,
       0,
       3000,
       0,
       {V(0, 90), T(1000), T(-3'600'000), T(-3'598'000), T(-3'597'000)},
       {{"raised", -3'597'000}}},
      {"a clock set back an hour restarts the off delay from the new time",
       "high",
       80,
       0,
       0,
       2000,
       {V(0, 90), V(500, 70), T(-3'600'000), T(-3'599'000), T(-3'598'000)},
       {{"raised", 0}, {"cleared", -3'598'000}}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    history_.Clear();
    store_.Retain({});
    project::Alarm a = MakeAlarm("A", c.type, "t-level", c.limit);
    a.deadband = c.deadband;
    a.onDelayMs = c.onDelayMs;
    a.offDelayMs = c.offDelayMs;
    AlarmEngine& engine = Build({a});
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kValue:
          Put(s.ms, "t-level", s.value);
          break;
        case Step::kQuality:
          At(s.ms);
          store_.SetQuality("t-level", s.quality, "no answer");
          break;
        case Step::kTick:
          At(s.ms);
          engine.EvaluateAll(clock_.Now());
          break;
      }
    }
    EXPECT_EQ(Events(), c.want);
    if (remove_) remove_();
  }
}

TEST_F(AlarmTest, TheEvaluatorTaskTicksEvery500ms) {
  project::Alarm a = MakeAlarm("A", "high", "t-temp", 80);
  a.onDelayMs = 1000;
  AlarmEngine& engine = Build({a});
  engine.Start();
  Put(0, "t-temp", 90.0);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(Events().empty());
  clock_.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(testing::WaitUntil([&] { return history_.Events(0).size() == 1; }));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, std::int64_t>>{{"raised", 1000}}));
  engine.Close();
  engine.Close();
}

// ---- rule types ----

TEST_F(AlarmTest, EqualsAndNotEqualsCompareTextsOrNumbers) {
  struct Case {
    const char* name;
    project::Alarm alarm;
    std::vector<tags::AnyValue> values;
    std::vector<bool> active;
  };
  project::Alarm run = MakeAlarm("A", "equals", "t-state", 0);
  run.text = "RUN";
  project::Alarm on = MakeAlarm("A", "equals", "t-state", 1);
  project::Alarm notOne = MakeAlarm("A", "not-equals", "t-state", 1);
  const std::vector<Case> cases = {
      {"text", run, {"STOP", "RUN", "run", "RUN", 1.0}, {false, true, false, true, false}},
      {"boolean against the limit", on, {false, true, false}, {false, true, false}},
      {"number against the limit; a text that is no number decides nothing",
       notOne,
       {1.0, std::int64_t{2}, "abc", "1", true},
       {false, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Retain({});
    Build({c.alarm});
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      Put(static_cast<std::int64_t>(i), "t-state", c.values[i]);
      EXPECT_EQ(engine_->States().at(0).active, c.active[i]) << "step " << i;
    }
    remove_();
  }
  auto last = history_.Events(1).at(0);
  EXPECT_EQ(last.value, Json("1"));  // the tag's value as stored
}

TEST_F(AlarmTest, AQualityRuleRaisesOnAnUnusableQuality) {
  project::Alarm a = MakeAlarm("Q", "quality", "t-temp", 0);
  Build({a});
  Put(0, "t-temp", 20.0);
  At(100);
  store_.SetQuality("t-temp", tags::kTimeout, "no answer");
  At(200);
  store_.SetQuality("t-temp", tags::kUncertain, "");

  auto events = history_.Events(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, "raised");
  EXPECT_EQ(events[1].value, Json("TIMEOUT"));
  EXPECT_EQ(events[1].message, "Temp is not readable (TIMEOUT)");
  EXPECT_EQ(events[1].device, "Line 1");
  EXPECT_FALSE(events[1].limit.has_value());
  EXPECT_EQ(events[0].event, "cleared");
  EXPECT_EQ(events[0].value, Json("UNCERTAIN"));
  EXPECT_THAT(Logs(), ElementsAre(Pair("warning", "alarm Q raised: Temp is not readable (TIMEOUT)"),
                                  Pair("info", "alarm Q cleared: Temp is not readable (TIMEOUT)")));
}

TEST_F(AlarmTest, ExpressionRules) {
  project::Alarm over = MakeAlarm("Overflow", "expression", "", 0);
  over.expression = "and(Level > 5, Temp < 100)";
  project::Alarm unknown = MakeAlarm("Unknown", "expression", "", 0);
  unknown.expression = "Nope + Level > 5";
  project::Alarm off = MakeAlarm("OnDisabled", "expression", "", 0);
  off.expression = "or(Off > 5, Level > 5)";
  project::Alarm broken = MakeAlarm("Broken", "expression", "", 0);
  broken.expression = "Level >";
  project::Alarm missingTag = MakeAlarm("Missing", "high", "t-nope", 1);
  project::Alarm disabledTag = MakeAlarm("Disabled", "high", "t-off", 1);
  project::Alarm oddType = MakeAlarm("Odd", "rate", "t-level", 1);
  AlarmEngine& engine = Build({over, unknown, off, broken, missingTag, disabledTag, oddType});

  std::vector<std::string> names;
  for (const auto& s : engine.States()) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("Overflow", "Unknown", "OnDisabled", "Odd"));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, "error");
  EXPECT_THAT(logs[0].second, ::testing::StartsWith("alarm Broken: "));

  // Temp has no value yet: nothing is decided.
  Put(0, "t-level", 7.0);
  engine.EvaluateAll(clock_.Now());
  EXPECT_TRUE(history_.Events(0).empty());

  Put(100, "t-temp", 20.0);
  auto events = history_.Events(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Overflow");
  EXPECT_EQ(events[0].message, "Overflow is active");
  EXPECT_EQ(events[0].value, Json(1.0));
  EXPECT_EQ(events[0].tag, "");
  EXPECT_EQ(events[0].device, "");
  EXPECT_FALSE(events[0].limit.has_value());
}

TEST_F(AlarmTest, MessageTexts) {
  struct Case {
    const char* type;
    const char* templateText;
    const char* tagId;
    tags::AnyValue value;
    double limit;
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"high", "", "t-temp", 85.5, 80, "", "Temp is high: 85.5 C (limit 80)"},
      {"high", "", "t-level", 12345678.0, 1e6, "", "Level is high: 1.234568e+07 (limit 1e+06)"},
      {"low", "", "t-level", 0.00001234, 0.001, "", "Level is low: 1.234e-05 (limit 0.001)"},
      {"low", "", "t-level", 100000.0, 123456.7, "", "Level is low: 100000 (limit 123456.7)"},
      {"high", "{tag}  {value}", "t-temp", 21.5, 20, "", "Temp 21.5"},
      {"high", "  {alarm} on {device}:   {value}{unit} ", "t-temp", 85.5, 80, "",
       "A on Line 1: 85.5C"},
      {"high", "{value} {tag} {limit}", "t-temp", std::int64_t{90}, 80, "", "90 Temp 80"},
      {"high", "{{tag}}", "t-temp", 90.0, 80, "", "{Temp}"},
      {"equals", "", "t-state", "RUN", 0, "RUN", "State is RUN"},
      // Blanks inside an inserted text are the value's own and stay as they are.
      {"equals", "", "t-state", "RUN  MODE", 0, "RUN  MODE", "State is RUN  MODE"},
      {"high", "{tag} {unit}  {device} {unit} {value}", "t-level", 90.0, 80, "", "Level Line 1 90"},
      {"equals", "", "t-run", true, 1, "", "Run is true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    store_.Retain({});
    project::Alarm a = MakeAlarm("A", c.type, c.tagId, c.limit);
    a.message = c.templateText;
    a.text = c.text;
    Build({a});
    Put(0, c.tagId, c.value);
    auto states = engine_->States();
    EXPECT_TRUE(states.at(0).active);
    EXPECT_EQ(states.at(0).message, c.want);
    remove_();
  }
}

TEST_F(AlarmTest, NumberViewOfValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<tags::AnyValue, std::optional<double>>> cases = {
      {12.5, 12.5},
      {std::int64_t{-3}, -3.0},
      {std::uint64_t{7}, 7.0},
      {true, 1.0},
      {false, 0.0},
      {"42.5", 42.5},
      {"+1e3", 1000.0},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {nan, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(AlarmEngine::Number(value), want) << tags::FormatValue(value);
  }
}

// ---- acknowledgement and the listing ----

TEST_F(AlarmTest, Acknowledgement) {
  project::Alarm hot = MakeAlarm("Hot", "high", "t-temp", 80);
  hot.requireAck = true;
  project::Alarm dry = MakeAlarm("Dry", "low", "t-level", 10);
  dry.requireAck = true;
  project::Alarm boil = MakeAlarm("Boil", "high", "t-temp", 100);  // no acknowledgement asked
  AlarmEngine& engine = Build({hot, dry, boil});

  Put(0, "t-temp", 90.0);
  Put(100, "t-temp", 70.0);  // cleared, still waiting for its acknowledgement
  auto hotState = [&] {
    for (const auto& s : engine.States()) {
      if (s.alarmId == "Hot") return s;
    }
    return AlarmState{};
  };
  EXPECT_FALSE(hotState().active);
  EXPECT_FALSE(hotState().acked);

  At(200);
  EXPECT_EQ(engine.Acknowledge("Hot", "alice"), 1);
  EXPECT_EQ(engine.Acknowledge("Hot", "alice"), 0);
  AlarmState s = hotState();
  EXPECT_TRUE(s.acked);
  EXPECT_EQ(s.ackedBy, "alice");
  EXPECT_EQ(Ms(s.ackedAt), 200);
  AlarmEvent ack = history_.Events(1).at(0);
  EXPECT_EQ(ack.event, "acknowledged");
  EXPECT_EQ(ack.user, "alice");
  EXPECT_EQ(ack.value, Json(70.0));

  Put(300, "t-level", 5.0);
  Put(400, "t-temp", 120.0);  // Hot again (unacknowledged), and Boil (acknowledged from the start)
  s = hotState();
  EXPECT_FALSE(s.acked);
  EXPECT_EQ(s.ackedBy, "");
  EXPECT_TRUE(s.ackedAt.IsZero());
  EXPECT_EQ(engine.Acknowledge("Boil", "bob"), 0);

  At(500);
  EXPECT_EQ(engine.Acknowledge("", "bob"), 2);
  EXPECT_EQ(engine.Acknowledge("", "bob"), 0);
  auto events = history_.Events(2);
  EXPECT_EQ(events[0].name, "Dry");
  EXPECT_EQ(events[1].name, "Hot");
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "acknowledged");
    EXPECT_EQ(e.user, "bob");
  }
  for (const auto& st : engine.States()) EXPECT_TRUE(st.acked) << st.name;
}

TEST_F(AlarmTest, StatesListAttentionFirstThenSeverityThenNewest) {
  auto rule = [](std::string name, std::string tagId, double limit, std::string severity) {
    project::Alarm a = MakeAlarm(std::move(name), "high", std::move(tagId), limit);
    a.severity = std::move(severity);
    return a;
  };
  project::Alarm ack = rule("Ack", "t-level", 50, "info");
  ack.requireAck = true;
  AlarmEngine& engine =
      Build({rule("Idle", "t-temp", 1000, "critical"), rule("I", "t-temp", 10, "info"),
             rule("W", "t-temp", 20, "warning"), rule("X", "t-temp", 30, "urgent"),
             rule("Cr", "t-temp", 40, "critical"), ack, rule("Quiet", "t-run", 5, "info")});
  Put(50, "t-level", 60.0);
  Put(60, "t-level", 0.0);
  Put(100, "t-temp", 15.0);
  Put(200, "t-temp", 25.0);
  Put(300, "t-temp", 35.0);
  Put(400, "t-temp", 45.0);

  std::vector<std::string> names;
  for (const auto& s : engine.States()) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("Cr", "X", "W", "I", "Ack", "Idle", "Quiet"));

  Json j = ToJson(engine.States().back());
  EXPECT_EQ(
      base::WriteJson(j),
      R"({"alarmId":"Quiet","name":"Quiet","type":"high","severity":"info","device":"Line 1",)"
      R"("tag":"Run","active":false,"acked":true,"since":"0001-01-01T00:00:00Z","value":null,)"
      R"("message":"","ackedAt":"0001-01-01T00:00:00Z"})");
}

// ---- alarm messages ----

class AlarmMessageTest : public AlarmTest {
 protected:
  AlarmMessageTest() {
    clock_.Set(Time::FromUnixMilli(1'772'352'930'250, Time::Zone::kLocal));  // 08:15:30.250Z
    AddWorker("d-mqtt", std::make_unique<RecordingDestination>(sink_));
    AddWorker("d-server", std::make_unique<ServingDestination>(served_));
  }
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<Sink> served_ = std::make_shared<Sink>();
};

TEST_F(AlarmMessageTest, PayloadTopicAndMeta) {
  project::Alarm a = MakeAlarm("alarm-1", "high", "t-temp", 80);
  a.name = "Tank 1/High";
  a.severity = "critical";
  a.requireAck = true;
  a.message = "{tag} > {limit} & rising ({device})";
  a.destinationIds = project::List<std::string>({"d-missing", "d-server", "d-mqtt"});
  AlarmEngine& engine = Build({a});
  tags::Value v;
  v.tagId = "t-temp";
  v.value = 85.5;
  v.quality = tags::kGood;
  store_.Update(v);
  clock_.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(engine.Acknowledge("alarm-1", "alice"), 1);

  ASSERT_TRUE(testing::WaitUntil([&] { return sink_->Size() == 2; }));
  auto messages = sink_->Take();
  // One payload per line, as a subscriber receives it.
  auto golden = base::ReadFile(testing::SourceDir() / "src/engine/testdata/alarm_messages.golden");
  ASSERT_TRUE(golden.has_value());
  std::string written;
  for (const adapter::Message& m : messages) written += m.payload + "\n";
  EXPECT_EQ(written, *golden);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const adapter::Message& m = messages[i];
    EXPECT_EQ(m.routeId, "alarm:alarm-1");
    EXPECT_EQ(m.topic, "tarveloquin/alarms/Tank_1_High");
    EXPECT_EQ(m.contentType, "application/json");
    EXPECT_EQ(m.meta, (std::map<std::string, std::string>{{"defaultTopic", "true"}}));
  }
  EXPECT_EQ(Ms(messages[0].time), Ms(Time::FromUnixMilli(1'772'352'930'250)));
  EXPECT_EQ(served_->Size(), 0u);
  EXPECT_EQ(workers_["d-server"]->Pending(), 0u);
  EXPECT_EQ(history_.Events(0).size(), 2u);  // every event is in the history
}

TEST_F(AlarmMessageTest, Topics) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "tarveloquin/alarms/Tank_1_High"},
      {"/plant/{project}/{device}/{tag}/{severity}/{alarm}//",
       "plant/My_Plant/Line_1/Temp/high prio/Tank_1_High"},
      {"a/{{alarm}}/{unknown}", "a/{Tank_1_High}/{unknown}"},
  };
  int n = 0;
  for (const auto& [topic, want] : cases) {
    SCOPED_TRACE(topic);
    project::Alarm a = MakeAlarm("alarm-1", "high", "t-temp", 80);
    a.name = " Tank 1/High ";
    a.severity = "high prio";
    a.topic = topic;
    a.destinationIds = project::List<std::string>({"d-mqtt"});
    store_.Retain({});
    Build({a});
    Put(++n, "t-temp", 90.0);
    ASSERT_TRUE(testing::WaitUntil([&] { return sink_->Size() == static_cast<std::size_t>(n); }));
    adapter::Message m = sink_->Take().back();
    EXPECT_EQ(m.topic, want);
    EXPECT_EQ(m.meta.contains("defaultTopic"), topic.empty());
    EXPECT_EQ(base::Json::parse(m.payload)["acknowledged"], true);  // no acknowledgement asked
    remove_();
  }
}

}  // namespace
}  // namespace tarveloquin::engine
