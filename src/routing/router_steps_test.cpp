// Route steps, catch events and triggers, through the router.
#include <thread>

#include "routing/router_fixture.hpp"

namespace tarveloquin::routing {
namespace {

using namespace fixture;  // NOLINT: the fixture's helpers
using ::testing::ElementsAre;

project::Step Condition(std::string property, std::vector<project::Condition> rules,
                        std::int64_t port, bool matchAll = false) {
  project::Step s;
  s.type = "condition";
  s.property = std::move(property);
  s.conditions = std::move(rules);
  s.port = port;
  s.matchAll = matchAll;
  return s;
}

project::Step Expression(std::string text) {
  project::Step s;
  s.type = "expression";
  s.expression = std::move(text);
  return s;
}

project::Step Cast(std::string to) {
  project::Step s;
  s.type = "cast";
  s.to = std::move(to);
  return s;
}

class RouterStepsTest : public RouterTest {
 protected:
  // A tag-serving route over t1 with `steps`: every value that passes them reaches the server.
  void ServeWith(std::vector<project::Step> steps) {
    project::Route r = MakeRoute("s", "srv");
    r.selector.all = false;
    r.selector.tagIds = {"t1"};
    r.steps = std::move(steps);
    project_.routes = {r};
    Build({"srv"});
  }

  // The values and qualities the server got, as "value quality".
  std::vector<std::string> Served() {
    std::lock_guard lock(inboxes_.at("srv")->mu);
    std::vector<std::string> out;
    for (const adapter::TagUpdate& u : inboxes_.at("srv")->updates) {
      out.push_back(base::WriteJson(u.value) + " " + u.quality.Text());
    }
    return out;
  }

  void Rebuild() {
    router_->Stop();
    router_.reset();
    for (auto& [_, d] : workers_) d->Stop();
    workers_.clear();
    std::lock_guard lock(storeMu_);
    logs_.clear();
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(storeMu_);
    return logs_;
  }
};

TEST_F(RouterStepsTest, ConditionOutputs) {
  std::vector<project::Condition> signs = {{"gt", "10", "", ""}, {"lt", "0", "", ""}};
  std::vector<project::Condition> overlap = {{"gt", "10", "", ""}, {"gt", "20", "", ""}};
  struct Case {
    project::Step step;
    std::vector<tags::AnyValue> values;
    std::vector<std::string> passed;
  };
  std::vector<Case> cases = {
      {Condition("value", signs, 0), {11.0, -5.0, 5.0}, {"11 GOOD"}},
      {Condition("value", signs, 1), {11.0, -5.0, 5.0}, {"-5 GOOD"}},
      {Condition("value", signs, 2), {11.0, -5.0, 5.0}, {"5 GOOD"}},  // Otherwise
      {Condition("value", overlap, 1, true), {25.0, 15.0}, {"25 GOOD"}},
      {Condition("value", {{"changed", "", "", ""}}, 0), {3.0, 3.0, 4.0}, {"3 GOOD", "4 GOOD"}},
      // Integers and floats are one kind of number: 5 and 5.0 are the same subject.
      {Condition("value", {{"changed", "", "", ""}}, 0),
       {std::int64_t{5}, 5.0, std::uint64_t{5}, std::uint64_t{6}},
       {"5 GOOD", "6 GOOD"}},
      {Condition("tag", {{"eq", "temp 1", "", ""}}, 0), {1.0}, {"1 GOOD"}},
      {Condition("device", {{"regex", "^Press", "", ""}}, 0), {1.0}, {"1 GOOD"}},
      {Condition("topic", {{"eq", "tarveloquin/Press_2/Temp_1", "", ""}}, 0), {1.0}, {"1 GOOD"}},
      {Condition("device", {{"regex", "([", "", ""}}, 1), {1.0}, {"1 GOOD"}},  // never hits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(project::ToJson(c.step).dump());
    ServeWith({c.step});
    for (const tags::AnyValue& v : c.values) Put("t1", v);
    EXPECT_EQ(Served(), c.passed);
    EXPECT_EQ(StatsOf("s").suppressed, c.values.size() - c.passed.size());
    Rebuild();
  }
}

TEST_F(RouterStepsTest, ConditionsOnQuality) {
  ServeWith({Condition("quality", {{"changed", "", "", ""}}, 0)});
  Put("t1", 1.0);
  Put("t1", 2.0);
  Put("t1", 2.0, "TIMEOUT");
  Put("t1", 2.0, "TIMEOUT");
  Put("t1", 3.0);
  EXPECT_THAT(Served(), ElementsAre("1 GOOD", "2 TIMEOUT", "3 GOOD"));
  Rebuild();

  // A value that is not usable has no value subject, nor has a usable one without a reading.
  ServeWith({Condition("value", {{"null", "", "", ""}}, 0)});
  Put("t1", 1.0);
  Put("t1", 1.0, "BAD");
  Put("t1", tags::AnyValue());
  Put("t1", "");
  EXPECT_THAT(Served(), ElementsAre("1 BAD", "null GOOD"));
}

TEST_F(RouterStepsTest, ExpressionsAndCasts) {
  ServeWith({Expression("value * 2")});
  Put("t1", true);
  Put("t1", "text");
  Put("t1", 4.0, "TIMEOUT");
  EXPECT_THAT(Served(), ElementsAre("2 GOOD", "4 TIMEOUT"));
  EXPECT_EQ(StatsOf("s").suppressed, 1u);
  EXPECT_TRUE(Logs().empty());
  Rebuild();

  // Another tag's stored value; one without a usable value drops the value, logged once.
  ServeWith({Expression("value + Heat")});
  Put("t3", 10.0);
  Put("t1", 1.0);
  Put("t3", 10.0, "BAD");
  Put("t1", 2.0);
  Put("t1", 3.0);
  EXPECT_THAT(Served(), ElementsAre("11 GOOD"));
  EXPECT_THAT(Logs(), ElementsAre("warning route Route s: expression \"value + Heat\": tag "
                                  "\"Heat\" has no usable value; such values are dropped"));
  Rebuild();

  ServeWith({Expression("value +")});
  Put("t1", 1.0);
  Put("t1", 1.0, "TIMEOUT");
  EXPECT_THAT(Served(), ElementsAre("1 TIMEOUT"));
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_THAT(Logs()[0], ::testing::StartsWith("error route Route s: expression \"value +\" does "
                                               "not compile: "));
  EXPECT_THAT(Logs()[0], ::testing::EndsWith("; its values are dropped"));
  Rebuild();

  ServeWith({Cast("int64"), Expression("value * 10"), Cast("bool")});
  Put("t1", -3.7);
  Put("t1", 0.4);
  Put("t1", "x");
  EXPECT_THAT(Served(), ElementsAre("true GOOD", "false GOOD"));
}

// Periodic, grouped and joined messages of a route with pre-steps take the shaped values; a tag
// whose last value was dropped is left out.
TEST_F(RouterStepsTest, GroupedMessagesUseShapedValues) {
  project::Route r = MakeRoute("g", "mq");
  r.payloadMode = "grouped";
  r.selector.all = false;
  r.selector.deviceIds = {"d1"};
  r.steps = {Condition("value", {{"lt", "100", "", ""}}, 0), Cast("int64")};
  project_.routes = {r};
  Build({"mq"});
  Put("t1", 1.5);
  Put("t2", 2.5);
  Put("t2", 500.0);  // dropped: Speed is left out
  Advance(milliseconds(150));
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Json::parse(sent[0].payload)["values"], base::Json::parse(R"({"Temp 1":1})"));
}

TEST_F(RouterStepsTest, QualityEvents) {
  project::Step catchStep;
  catchStep.type = "catch";
  catchStep.scope = "selected";
  project::Route r = MakeRoute("c", "mq");
  r.steps = {catchStep};
  project_.routes = {r};
  Build({"mq"});

  Put("t1", 1.0);
  Put("t1", 2.0);
  Put("t1", 2.0, "TIMEOUT");
  Put("t1", 2.0, "TIMEOUT");
  Advance(seconds(1));
  Put("t1", 3.0);
  Put("t2", 0.0, "BAD");
  Put("t4", 0.0, "BAD");  // not selected

  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].topic, "tarveloquin/status/Press_2/Temp_1");
  EXPECT_EQ(sent[0].payload,
            R"({"device":"Press#2","error":"no answer","event":"quality","previous":"GOOD",)"
            R"("quality":"TIMEOUT","tag":"Temp 1","timestamp":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(sent[1].payload,
            R"({"device":"Press#2","event":"quality","previous":"TIMEOUT",)"
            R"("quality":"GOOD","tag":"Temp 1","timestamp":"2026-01-01T00:00:01.000Z"})");
  EXPECT_EQ(sent[1].time, clock_.Now());
  EXPECT_EQ(sent[2].topic, "tarveloquin/status/Press_2/Speed");
  EXPECT_FALSE(base::Json::parse(sent[2].payload).contains("previous"));
}

TEST_F(RouterStepsTest, DestinationEvents) {
  project::Step flow;
  flow.type = "catch";
  flow.scope = "flow";
  project::Route watchOthers = MakeRoute("watch", "mq");
  watchOthers.steps = {flow};
  project::Route watchItself = MakeRoute("self", "bad");
  watchItself.steps = {flow};
  project::Route feed = MakeRoute("feed", "bad");
  project_.routes = {watchOthers, watchItself, feed};
  Build({"mq", "bad"});

  Put("t1", 1.0);
  Put("t1", 2.0);  // fails with the same text: no second event
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return inboxes_["mq"]->Count() >= 1; }));
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "tarveloquin/status/bad");
  EXPECT_EQ(base::Json::parse(sent[0].payload)["destination"], "bad");
  EXPECT_EQ(base::Json::parse(sent[0].payload)["error"], "broker down");
  EXPECT_EQ(base::Json::parse(sent[0].payload)["event"], "destination");
  EXPECT_EQ(StatsOf("self").published, 0u);
}

// Many storing tasks through condition memory, expressions that read the store, casts and quality
// events, while a failing destination's worker raises destination events: nothing is lost or
// counted twice.
TEST_F(RouterStepsTest, ConcurrentValuesThroughSteps) {
  project::Step flow;
  flow.type = "catch";
  flow.scope = "flow";
  project::Route shaped = MakeRoute("shaped", "mq");
  shaped.steps = {Condition("value", {{"changed", "", "", ""}}, 0), Expression("value + Heat"),
                  Cast("int64")};
  project::Route caught = MakeRoute("caught", "mq");
  caught.steps = {flow};
  project::Route feed = MakeRoute("feed", "bad");
  feed.selector.all = false;
  feed.selector.tagIds = {"t2"};
  project_.routes = {shaped, caught, feed};
  Build({"mq", "bad"});
  Put("t3", 10.0);

  constexpr int kThreads = 6;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "n" + std::to_string(t);
      router_->AddTag(MakeTag(id, id, "d1"));
      for (int i = 1; i <= kValues; ++i) {
        Put(id, static_cast<double>(i), i % 2 == 1 ? "GOOD" : "TIMEOUT");
        if (i % 20 == 0) Put("t2", static_cast<double>(t * kValues + i));
      }
    });
  }
  std::thread failures([&] {
    for (int i = 0; i < 20; ++i) {
      {
        std::lock_guard lock(inboxes_.at("bad")->mu);
        inboxes_.at("bad")->failWith = i % 2 == 0 ? "broker down" : "broker gone";
      }
      clock_.Advance(milliseconds(500));
    }
  });
  for (auto& t : threads) t.join();
  failures.join();
  ASSERT_TRUE(router_->WaitIdle());

  constexpr auto kGood = static_cast<std::uint64_t>(kThreads * kValues / 2);
  EXPECT_EQ(StatsOf("shaped").skipped, kGood);  // as many TIMEOUT values
  EXPECT_EQ(StatsOf("shaped").suppressed, 0u);
  // Every usable value changes; so does every value of Speed, and Heat was stored once.
  EXPECT_EQ(StatsOf("shaped").published, kGood + kThreads * kValues / 20 + 1);
  // Destination events come from the failing worker's own task: wait for the first.
  constexpr auto kQualityEvents = static_cast<std::size_t>(kThreads * (kValues - 1));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return StatsOf("caught").published > kQualityEvents; }));
  std::size_t quality = 0;
  std::size_t destination = 0;
  for (const adapter::Message& m : Sent("mq")) {
    if (m.routeId != "caught") continue;
    if (base::Json::parse(m.payload)["event"] == "quality") ++quality;
    if (base::Json::parse(m.payload)["event"] == "destination") ++destination;
  }
  EXPECT_EQ(quality, kQualityEvents);
  EXPECT_GE(destination, 1u);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RouterStepsTest, IntervalTriggers) {
  struct Case {
    std::string name;
    std::int64_t intervalMs;
    std::string payload;
    std::string topic;
    base::Duration first;  // the first firing after the start
    std::string wantTopic;
    std::string wantPayload;
  };
  std::vector<Case> cases = {
      {"standard event", 5000, "", "", seconds(5), "tarveloquin/Plant_A/trigger",
       R"({"event":"trigger","route":"Line 1","timestamp":"2026-01-01T00:00:05.000Z"})"},
      {"blank payload", 50, "   ", "devices/{device}/go", milliseconds(100), "devices/Line_1/go",
       R"({"event":"trigger","route":"Line 1","timestamp":"2026-01-01T00:00:00.100Z"})"},
      {"JSON payload", 1000, R"( { "b" : [1, 2], "a" : "x" } )", "", seconds(1),
       "tarveloquin/Plant_A/trigger", R"({"a":"x","b":[1,2]})"},
      {"text payload", 1000, " two words ", "", seconds(1), "tarveloquin/Plant_A/trigger",
       R"("two words")"},
  };
  project_.name = "Plant A";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Route r = MakeRoute("t", "mq");
    r.name = "Line 1";
    r.selector.all = false;  // no tags: a trigger route
    r.topic = c.topic;
    r.trigger = project::Trigger{};
    r.trigger->intervalMs = c.intervalMs;
    r.trigger->payload = c.payload;
    r.trigger->days = {1, 2, 3, 4, 5, 6, 7};  // no time of day: still paced by the interval
    project_.routes = {r};
    Build({"mq"});
    Advance(c.first - milliseconds(1));
    EXPECT_TRUE(Sent("mq").empty());
    Advance(milliseconds(1));
    auto sent = Sent("mq");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, c.wantTopic);
    EXPECT_EQ(sent[0].payload, c.wantPayload);
    EXPECT_EQ(sent[0].meta.contains("defaultTopic"), c.topic.empty());
    EXPECT_EQ(sent[0].time, clock_.Now());
    Advance(c.first);
    EXPECT_EQ(Sent("mq").size(), 2u);
    Rebuild();
    clock_.Set(Time::FromUnix(1'767'225'600, 0, Time::Zone::kLocal));
  }
}

class RouterCalendarTest : public RouterStepsTest {
 protected:
  tarveloquin::testing::ScopedTz utc_{"UTC"};

  // Moves the clock on in steps no longer than a calendar wait, so that no firing is missed.
  void Walk(base::Duration d) {
    for (base::Duration left = d; left > base::Duration::zero(); left -= seconds(10)) {
      clock_.Advance(std::min<base::Duration>(left, seconds(10)));
    }
  }
};

TEST_F(RouterCalendarTest, TriggerFiresAtItsTimesOfDay) {
  project::Route r = MakeRoute("t", "mq");
  r.selector.all = false;
  r.trigger = project::Trigger{};
  r.trigger->intervalMs = 1000;  // not used with times of day
  r.trigger->at = {"06:00", "18:00"};
  project_.routes = {r};
  Build({"mq"});

  Walk(std::chrono::hours(6));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return inboxes_["mq"]->Count() == 1; }));
  Walk(std::chrono::hours(12));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return inboxes_["mq"]->Count() == 2; }));
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(base::Json::parse(sent[0].payload)["timestamp"], "2026-01-01T06:00:00.000Z");
  EXPECT_EQ(base::Json::parse(sent[1].payload)["timestamp"], "2026-01-01T18:00:00.000Z");
}

TEST_F(RouterCalendarTest, PeriodicRoutePacedByCalendar) {
  project::Route cal = MakeRoute("cal", "mq");
  cal.publishMode = "periodic";
  cal.selector.all = false;
  cal.selector.tagIds = {"t1"};
  cal.trigger = project::Trigger{};
  cal.trigger->at = {"00:01"};
  project::Route every = MakeRoute("every", "other");
  every.publishMode = "periodic";
  every.periodMs = 30000;
  every.selector.all = false;
  every.selector.tagIds = {"t1"};
  every.trigger = project::Trigger{};
  every.trigger->intervalMs = 1000;  // the route's period counts, not this
  project_.routes = {cal, every};
  Build({"mq", "other"});
  Put("t1", 1.0);

  Advance(seconds(29));
  EXPECT_TRUE(Sent("other").empty());
  Advance(seconds(1));
  EXPECT_EQ(Sent("other").size(), 1u);
  Walk(seconds(30));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return inboxes_["mq"]->Count() == 1; }));
  EXPECT_EQ(base::Json::parse(Sent("mq")[0].payload)["value"], 1);
}

TEST_F(RouterCalendarTest, CalendarWithOnlyPastDatesSendsNothing) {
  project::Route r = MakeRoute("t", "mq");
  r.selector.all = false;
  r.trigger = project::Trigger{};
  r.trigger->at = {"06:00"};
  r.trigger->dates = {"2020-01-01"};
  project_.routes = {r};
  Build({"mq"});
  Walk(std::chrono::hours(7));
  router_->Stop();  // the task has ended; a wait hours away would end at once too
  EXPECT_TRUE(Sent("mq").empty());
}

}  // namespace
}  // namespace tarveloquin::routing
