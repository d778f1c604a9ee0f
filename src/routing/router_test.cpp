#include "routing/router.hpp"

#include <limits>
#include <thread>

#include "routing/router_fixture.hpp"

namespace tarveloquin::routing {
namespace {

using namespace fixture;  // NOLINT: the fixture's helpers
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST_F(RouterTest, TakesOnlyEnabledRoutesWithAWorker) {
  project::Route off = MakeRoute("off", "mq");
  off.enabled = false;
  project::Route orphan = MakeRoute("orphan", "gone");
  project::Route some = MakeRoute("some", "mq");
  some.selector.all = false;
  some.selector.deviceIds = {"d2"};
  project_.routes = {off, MakeRoute("all", "mq"), orphan, some};
  Build({"mq"});

  auto stats = router_->Stats();
  ASSERT_EQ(stats.size(), 2u);
  // Disabled tags are never selected.
  EXPECT_EQ(stats.at("all").tags, 3);
  EXPECT_EQ(stats.at("some").tags, 1);

  Put("t1", 1.0);
  Put("nobody", 1.0);  // a tag no route selects
  EXPECT_EQ(Sent("mq").size(), 1u);
  EXPECT_EQ(StatsOf("all").published, 1u);
  EXPECT_EQ(StatsOf("some").published, 0u);
}

TEST_F(RouterTest, SingleValueMessageGoesToTheWorker) {
  project_.routes = {MakeRoute("r1", "mq")};
  Build({"mq"});
  Put("t1", 21.5);

  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 1u);
  const adapter::Message& m = sent[0];
  EXPECT_EQ(m.routeId, "r1");
  EXPECT_EQ(m.topic, "tarveloquin/Press_2/Temp_1");
  EXPECT_EQ(m.contentType, "application/json");
  EXPECT_EQ(m.time, clock_.Now());
  EXPECT_EQ(m.meta, (std::map<std::string, std::string>{{"defaultTopic", "true"}}));
  EXPECT_EQ(m.payload, R"({"device":"Press#2","quality":"GOOD","tag":"Temp 1",)"
                       R"("timestamp":"2025-12-31T23:59:59.750Z","unit":"degC","value":21.5})");
  RouteStats s = StatsOf("r1");
  EXPECT_EQ(s.published, 1u);
  EXPECT_EQ(s.lastPublish, clock_.Now());
}

// A value found by its tag's position in the project decides against that tag's state; a position
// that names another tag (an older run's copy) or none falls back to the identifier.
TEST_F(RouterTest, ValuesFoundByTheirTagIndexOrByName) {
  project_.routes = {MakeRoute("r1", "mq")};
  Build({"mq"});
  auto indexOf = [&](const std::string& id) {
    for (std::size_t i = 0; i < project_.tags.size(); ++i) {
      if (project_.tags[i].tagId == id) return static_cast<std::uint32_t>(i + 1);
    }
    return std::uint32_t{0};
  };
  ASSERT_NE(indexOf("t1"), 0u);
  ASSERT_NE(indexOf("t2"), 0u);
  auto offer = [&](const std::string& id, std::uint32_t index, double x) {
    tags::Value v;
    v.tagId = id;
    v.value = x;
    v.quality = tags::kGood;
    v.gatewayTimestamp = clock_.Now();
    v.tagIndex = index;
    router_->OnValue(v);
  };
  offer("t1", indexOf("t1"), 1);  // published
  offer("t1", indexOf("t2"), 1);  // t1 unchanged: suppressed, t2 untouched
  offer("t2", 0, 1);              // t2's first value: published
  offer("t1", 100000, 2);         // out of range: by name, changed
  offer("t1", indexOf("t1"), 2);  // unchanged
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0].payload, ::testing::HasSubstr(R"("value":1)"));
  EXPECT_THAT(sent[2].payload, ::testing::HasSubstr(R"("value":2)"));
  EXPECT_EQ(sent[0].topic, sent[2].topic);
  EXPECT_NE(sent[1].topic, sent[0].topic);
  EXPECT_EQ(StatsOf("r1").suppressed, 2u);
}

// A project that holds an identifier twice: both positions and the name lead to one state, and
// the first tag is the one the message names, whichever copy is selected.
TEST_F(RouterTest, AnIdentifierHeldTwiceHasOneState) {
  project::Tag copy = MakeTag("t1", "Second", "d2", "hot");
  project_.tags.push_back(copy);     // position 5
  project_.tags[0].enabled = false;  // only the later copy is selected
  project_.routes = {MakeRoute("r1", "mq")};
  Build({"mq"});
  EXPECT_EQ(StatsOf("r1").tags, 3);  // t1 once, t2, t3
  auto offer = [&](std::uint32_t index, double x) {
    tags::Value v;
    v.tagId = "t1";
    v.value = x;
    v.quality = tags::kGood;
    v.gatewayTimestamp = clock_.Now();
    v.tagIndex = index;
    router_->OnValue(v);
  };
  offer(5, 1);  // published
  offer(1, 1);  // the first position: the same state, unchanged
  offer(0, 1);  // by name: unchanged
  offer(1, 2);  // changed
  EXPECT_THAT(Topics("mq"),
              ElementsAre("tarveloquin/Press_2/Temp_1", "tarveloquin/Press_2/Temp_1"));
  EXPECT_EQ(StatsOf("r1").suppressed, 2u);
}

// Value sequences of one tag through OnValue: what goes out and how the counters move.
TEST_F(RouterTest, PublishDecisionThroughOnValue) {
  struct Case {
    std::string name;
    std::function<void(project::Route&)> setup;
    std::vector<std::pair<tags::AnyValue, std::string>> values;
    std::vector<std::string> sent;  // value and quality of each message
    std::uint64_t suppressed;
    std::uint64_t skipped;
  };
  auto none = [](project::Route&) {};
  std::vector<Case> cases = {
      {"unchanged is suppressed",
       none,
       {{5.0, "GOOD"}, {5.0, "GOOD"}, {6.0, "GOOD"}},
       {"5 GOOD", "6 GOOD"},
       1,
       0},
      {"absolute deadband against the last published",
       [](project::Route& r) {
         r.deadband = {"absolute", 0.5};
       },
       {{10.0, "GOOD"}, {10.3, "GOOD"}, {10.6, "GOOD"}},
       {"10 GOOD", "10.6 GOOD"},
       1,
       0},
      {"percent deadband",
       [](project::Route& r) {
         r.deadband = {"percent", 10};
       },
       {{50.0, "GOOD"}, {54.0, "GOOD"}, {55.0, "GOOD"}},
       {"50 GOOD", "55 GOOD"},
       1,
       0},
      {"booleans",
       none,
       {{true, "GOOD"}, {true, "GOOD"}, {false, "GOOD"}},
       {"true GOOD", "false GOOD"},
       1,
       0},
      {"bad quality reported once",
       [](project::Route& r) { r.reportBadQuality = true; },
       {{1.0, "GOOD"}, {1.0, "TIMEOUT"}, {1.0, "DISCONNECTED"}, {1.0, "GOOD"}},
       {"1 GOOD", "null TIMEOUT", "1 GOOD"},
       0,
       1},
      {"bad quality not reported",
       none,
       {{1.0, "GOOD"}, {1.0, "TIMEOUT"}, {1.0, "DISCONNECTED"}, {1.0, "GOOD"}},
       {"1 GOOD", "1 GOOD"},
       0,
       2},
      {"first value bad",
       [](project::Route& r) { r.reportBadQuality = true; },
       {{nullptr, "BAD"}},
       {"null BAD"},
       0,
       0},
      {"periodic holds usable values",
       [](project::Route& r) { r.publishMode = "periodic"; },
       {{1.0, "GOOD"}, {2.0, "GOOD"}},
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Route r = MakeRoute("r1", "mq");
    r.selector.all = false;
    r.selector.tagIds = {"t1"};
    c.setup(r);
    project_.routes = {r};
    Build({"mq"});
    for (const auto& [v, q] : c.values) Put("t1", v, q);
    std::vector<std::string> got;
    for (const adapter::Message& m : Sent("mq")) {
      got.push_back(base::WriteJson(base::Json::parse(m.payload)["value"]) + " " +
                    base::Json::parse(m.payload)["quality"].get<std::string>());
    }
    EXPECT_EQ(got, c.sent);
    EXPECT_EQ(StatsOf("r1").suppressed, c.suppressed);
    EXPECT_EQ(StatsOf("r1").skipped, c.skipped);
    router_->Stop();
    router_.reset();
    for (auto& [_, d] : workers_) d->Stop();
    workers_.clear();
  }
}

TEST_F(RouterTest, HeartbeatRepeatsAnUnchangedValueOnItsArrival) {
  project::Route beat = MakeRoute("beat", "mq");
  beat.publishMode = "on-change-heartbeat";
  project::Route plain = MakeRoute("plain", "mq");
  // A grouped route decides on its own path, under the route lock: the heartbeat holds there too.
  project::Route grouped = beat;
  grouped.id = "grouped";
  grouped.payloadMode = "grouped";
  project_.routes = {beat, plain, grouped};
  Build({"mq"});

  Put("t1", 7.0);
  Put("t2", 1.0);
  Advance(seconds(59));
  Put("t1", 7.0);  // too early
  Advance(seconds(1));
  Put("t1", 7.0);         // 60 s after t1 was last published
  Advance(seconds(120));  // no heartbeat timer: t2 sends nothing by itself

  EXPECT_EQ(StatsOf("beat").published, 3u);
  EXPECT_EQ(StatsOf("beat").suppressed, 1u);
  EXPECT_EQ(StatsOf("plain").published, 2u);
  EXPECT_EQ(StatsOf("plain").suppressed, 2u);
  EXPECT_EQ(StatsOf("grouped").suppressed, 1u);
}

TEST_F(RouterTest, PeriodicPublisherSendsCurrentValuesAtEachTick) {
  project::Route r = MakeRoute("p", "mq");
  r.publishMode = "periodic";
  r.periodMs = 1000;
  r.reportBadQuality = true;
  r.selector.all = false;
  r.selector.deviceIds = {"d1"};  // t1 and t2
  project_.routes = {r};
  Build({"mq"});

  Put("t1", 1.0);
  Put("t1", 2.0);
  Put("t2", 5.0, "TIMEOUT");  // never published before: not reported
  Advance(milliseconds(999));
  EXPECT_TRUE(Sent("mq").empty());

  Advance(milliseconds(1));
  EXPECT_THAT(Payloads("mq"), ElementsAre(::testing::HasSubstr(R"("value":2)")));
  EXPECT_EQ(StatsOf("p").skipped, 1u);  // t2's current value is not usable

  Put("t2", 3.0);
  Advance(seconds(1));
  EXPECT_EQ(Sent("mq").size(), 3u);  // t1 and t2 once each

  // Published before: a bad quality is reported at once, between ticks.
  Put("t1", 2.0, "DISCONNECTED");
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(base::Json::parse(sent[3].payload)["quality"], "DISCONNECTED");
  EXPECT_EQ(base::Json::parse(sent[3].payload)["value"], nullptr);
}

TEST_F(RouterTest, PeriodIsAtLeastAHundredMilliseconds) {
  project::Route r = MakeRoute("p", "mq");
  r.publishMode = "periodic";
  r.periodMs = 10;
  r.selector.all = false;
  r.selector.tagIds = {"t1"};
  project_.routes = {r};
  Build({"mq"});
  Put("t1", 1.0);
  Advance(milliseconds(99));
  EXPECT_EQ(Sent("mq").size(), 0u);
  Advance(milliseconds(1));
  EXPECT_EQ(Sent("mq").size(), 1u);
}

TEST_F(RouterTest, GroupedRouteSendsOneMessagePerDeviceAtTheFlusherTick) {
  project::Route r = MakeRoute("g", "mq");
  r.payloadMode = "grouped";
  r.topic = "plant/{device}/{group}/{tag}";
  project_.routes = {r};
  Build({"mq"});

  Put("t1", 1.0);
  Put("t2", 2.0, "UNCERTAIN");
  Advance(milliseconds(149));
  EXPECT_TRUE(Sent("mq").empty());
  Advance(milliseconds(1));
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "plant/Press_2");
  EXPECT_EQ(sent[0].meta.size(), 0u);
  EXPECT_EQ(sent[0].payload,
            R"({"device":"Press#2","quality":{"Speed":"UNCERTAIN"},)"
            R"("timestamp":"2025-12-31T23:59:59.750Z","values":{"Speed":2,"Temp 1":1}})");

  // Each changed device once; an unchanged value marks nothing.
  Put("t1", 1.0);
  Put("t3", 9.0);
  Advance(milliseconds(150));
  EXPECT_THAT(Topics("mq"), ElementsAre("plant/Press_2", "plant/Oven"));
  Advance(milliseconds(150));
  EXPECT_EQ(Sent("mq").size(), 2u);
}

TEST_F(RouterTest, PeriodicGroupedRouteMarksEveryDevice) {
  project::Route r = MakeRoute("g", "mq");
  r.payloadMode = "grouped";
  r.publishMode = "periodic";
  r.periodMs = 1000;
  project_.routes = {r};
  Build({"mq"});
  Put("t1", 1.0);
  Put("t3", 2.0);
  Advance(milliseconds(900));
  EXPECT_TRUE(Sent("mq").empty());
  // The tick at 1000 ms marks both devices; the flusher's tick at 1050 ms sends them.
  Advance(milliseconds(100));
  EXPECT_TRUE(Sent("mq").empty());
  Advance(milliseconds(50));
  EXPECT_THAT(Topics("mq"), UnorderedElementsAre("tarveloquin/Press_2", "tarveloquin/Oven"));
}

TEST_F(RouterTest, JoinedRoutes) {
  project_.devices[0].name = "B";
  project_.devices[1].name = "A";
  project::Route zip = MakeRoute("zip", "mq");
  zip.selector.all = false;
  zip.selector.deviceIds = {"d1", "d2"};
  zip.join = project::Join{"zip"};
  project::Route latest = MakeRoute("latest", "other");
  latest.join = project::Join{"latest"};
  project_.routes = {zip, latest};
  Build({"mq", "other"});

  Put("t1", 1.0);
  // "latest" sends at once, with every current value.
  auto other = Sent("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].topic, "tarveloquin/B");
  EXPECT_EQ(base::Json::parse(other[0].payload)["values"],
            base::Json::parse(R"({"B":{"Temp 1":1}})"));

  // "zip" waits until both devices published.
  Advance(milliseconds(150));
  Advance(milliseconds(150));
  EXPECT_TRUE(Sent("mq").empty());
  Put("t3", 2.0);
  Advance(milliseconds(150));
  auto sent = Sent("mq");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "tarveloquin/A_B");
  EXPECT_EQ(
      sent[0].payload,
      R"({"timestamp":"2026-01-01T00:00:00.050Z","values":{"A":{"Heat":2},"B":{"Temp 1":1}}})");
  // Both marks were cleared: one device alone sends nothing again.
  Put("t1", 3.0);
  Advance(milliseconds(150));
  EXPECT_EQ(Sent("mq").size(), 1u);
}

// "merge" sends at the first flusher tick after a value; a periodic route sends its joined message
// at every tick without waiting for devices, whatever the strategy.
TEST_F(RouterTest, MergeAndPeriodicJoins) {
  project::Route merge = MakeRoute("merge", "mq");
  merge.join = project::Join{"merge"};
  project::Route periodic = MakeRoute("periodic", "per");
  periodic.selector.all = false;
  periodic.selector.deviceIds = {"d1", "d2"};
  periodic.join = project::Join{"zip"};
  periodic.publishMode = "periodic";
  periodic.periodMs = 1000;
  project_.routes = {merge, periodic};
  Build({"mq", "per"});

  Put("t1", 1.0);
  Advance(milliseconds(150));
  EXPECT_THAT(Topics("mq"), ElementsAre("tarveloquin/Press_2"));
  Advance(milliseconds(150));
  EXPECT_EQ(Sent("mq").size(), 1u);  // nothing new

  Advance(milliseconds(700));
  auto sent = Sent("per");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Json::parse(sent[0].payload)["values"],
            base::Json::parse(R"({"Press#2":{"Temp 1":1}})"));
  Advance(seconds(1));
  EXPECT_EQ(Sent("per").size(), 2u);
}

TEST(RouteStatsTest, JsonKeys) {
  RouteStats s;
  s.published = 3;
  s.suppressed = 2;
  s.skipped = 1;
  s.tags = 4;
  base::JsonWriteOptions sorted;
  sorted.sortKeys = true;
  EXPECT_EQ(base::WriteJson(ToJson(s), sorted),
            R"({"lastPublish":"0001-01-01T00:00:00Z","published":3,"skipped":1,)"
            R"("suppressed":2,"tags":4})");
}

TEST_F(RouterTest, TagServerGetsEveryValueOfEveryQuality) {
  project::Route r = MakeRoute("s", "srv");
  r.reportBadQuality = false;
  r.publishMode = "periodic";  // publish mode, deadband and quality rules do not apply
  project_.routes = {r};
  Build({"srv"});
  Put("t1", 1.0);
  Put("t1", 1.0);
  Put("t1", 1.0, "TIMEOUT");
  Put("t4", 1.0);  // disabled: not served

  {
    std::lock_guard lock(inboxes_["srv"]->mu);
    auto& updates = inboxes_["srv"]->updates;
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[2].tagId, "t1");
    EXPECT_EQ(updates[2].quality, "TIMEOUT");
    EXPECT_EQ(updates[2].error, "no answer");
    EXPECT_EQ(updates[2].value, 1.0);
  }
  EXPECT_EQ(StatsOf("s").published, 3u);
  EXPECT_EQ(StatsOf("s").lastPublish, clock_.Now());
  EXPECT_EQ(workers_["srv"]->Stats().sent, 3u);
}

TEST_F(RouterTest, AddTagRoutesDiscoveredTags) {
  project::Route hot = MakeRoute("hot", "mq");
  hot.selector.all = false;
  hot.selector.groups = {"hot"};
  project_.routes = {hot, MakeRoute("served", "srv")};
  Build({"mq", "srv"});

  project::Tag found = MakeTag("t9", "Found", "d2", "hot");
  router_->AddTag(found);
  found.group = "";  // a known identifier is never added again
  router_->AddTag(found);
  router_->AddTag(MakeTag("t10", "Cold", "d2", "hot", false));  // disabled: routed nowhere

  EXPECT_EQ(StatsOf("hot").tags, 3);
  EXPECT_EQ(StatsOf("served").tags, 3);  // fixed at the start
  Put("t9", 4.0);
  Put("t10", 4.0);
  EXPECT_THAT(Topics("mq"), ElementsAre("tarveloquin/Oven/Found"));
  EXPECT_EQ(StatsOf("served").published, 0u);
}

TEST_F(RouterTest, StopDropsDebouncedMessages) {
  project::Route r = MakeRoute("d", "mq");
  project::Step debounce;
  debounce.type = "debounce";
  debounce.quietMs = 500;
  r.steps = {debounce};
  project_.routes = {r};
  Build({"mq"});
  Put("t1", 1.0);
  Advance(milliseconds(100));
  router_->Stop();
  clock_.Advance(seconds(1));
  EXPECT_EQ(StatsOf("d").published, 0u);
  EXPECT_TRUE(Sent("mq").empty());
}

TEST_F(RouterTest, UnknownStepTypeIsLoggedAndSkipped) {
  project::Route r = MakeRoute("u", "mq");
  project::Step odd;
  odd.type = "teleport";
  r.steps = {odd};
  project_.routes = {r};
  Build({"mq"});
  Put("t1", 1.0);
  EXPECT_EQ(Sent("mq").size(), 1u);
  std::lock_guard lock(storeMu_);
  EXPECT_THAT(logs_, ElementsAre("warning route Route u: step type \"teleport\" is unknown to "
                                 "this runtime and is skipped"));
}

// Many storing tasks at once, with discovered tags, a grouped route's flusher and Stats
// readers, and all of them on one shared tag too (found by its position and by name): no value
// is lost or counted twice.
TEST_F(RouterTest, ConcurrentValues) {
  project::Route grouped = MakeRoute("g", "mq");
  grouped.payloadMode = "grouped";
  project_.routes = {MakeRoute("single", "mq"), grouped, MakeRoute("served", "srv")};
  Build({"mq", "srv"});

  constexpr int kThreads = 6;
  constexpr int kValues = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "n" + std::to_string(t);
      router_->AddTag(MakeTag(id, id, "d1"));
      for (int i = 1; i <= kValues; ++i) {
        Put(id, static_cast<double>(i));
        tags::Value shared;
        shared.tagId = "t1";
        shared.value = static_cast<double>(i % 3);
        shared.quality = tags::kGood;
        shared.tagIndex = i % 2 == 0 ? 1 : 0;  // t1 is the project's first tag
        router_->OnValue(shared);
        if (i % 50 == 0) router_->Stats();
      }
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 20; ++i) clock_.Advance(milliseconds(150));
  });
  for (auto& t : threads) t.join();
  ticker.join();
  ASSERT_TRUE(router_->WaitIdle());

  const RouteStats single = StatsOf("single");
  EXPECT_GE(single.published, static_cast<std::uint64_t>(kThreads * kValues));
  EXPECT_EQ(single.published + single.suppressed,
            static_cast<std::uint64_t>(2 * kThreads * kValues));
  EXPECT_EQ(single.tags, 3 + kThreads);
  // Discovered tags are not served: only the shared project tag's values are.
  EXPECT_EQ(StatsOf("served").published, static_cast<std::uint64_t>(kThreads * kValues));
  EXPECT_GE(Sent("mq").size(), static_cast<std::size_t>(kThreads * kValues));
}

// Periods, intervals and heartbeats far beyond any run never come round; they do not wrap into
// short ones.
TEST_F(RouterTest, HugeIntervalsNeverComeRound) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  project::Route periodic = MakeRoute("periodic", "mq");
  periodic.publishMode = "periodic";
  periodic.periodMs = kHuge;
  project::Route beat = MakeRoute("beat", "beat");
  beat.publishMode = "on-change-heartbeat";
  beat.heartbeatMs = kHuge;
  project::Route trigger = MakeRoute("trigger", "trig");
  trigger.selector.all = false;
  trigger.trigger = project::Trigger{};
  trigger.trigger->intervalMs = kHuge;
  project_.routes = {periodic, beat, trigger};
  Build({"mq", "beat", "trig"});

  Put("t1", 1.0);
  Advance(std::chrono::hours(1));
  Put("t1", 1.0);
  Advance(std::chrono::hours(1));

  EXPECT_TRUE(Sent("mq").empty());
  EXPECT_TRUE(Sent("trig").empty());
  EXPECT_EQ(StatsOf("beat").published, 1u);
  EXPECT_EQ(StatsOf("beat").suppressed, 1u);
}

// A route with a catch step sends quality events only: its periodic publisher has nothing to send,
// whether the route sends single values or joins them.
TEST_F(RouterTest, PeriodicCatchRouteSendsOnlyQualityEvents) {
  project::Step catchStep;
  catchStep.type = "catch";
  catchStep.scope = "selected";
  project::Route single = MakeRoute("single", "mq");
  single.publishMode = "periodic";
  single.periodMs = 1000;
  single.steps = {catchStep};
  project::Route joined = single;
  joined.id = "joined";
  joined.destinationId = "join";
  joined.join = project::Join{"merge"};
  project_.routes = {single, joined};
  Build({"mq", "join"});

  Put("t1", 1.0);
  Advance(seconds(3));
  EXPECT_TRUE(Sent("mq").empty());
  EXPECT_TRUE(Sent("join").empty());

  Put("t1", 1.0, "TIMEOUT");
  Advance(seconds(1));
  for (const char* dest : {"mq", "join"}) {
    auto sent = Sent(dest);
    ASSERT_EQ(sent.size(), 1u) << dest;
    EXPECT_EQ(base::Json::parse(sent[0].payload)["event"], "quality");
  }
}

// The failure hooks of "flow" catch steps stay with the workers, which outlive the router: a
// failure after the router is gone reaches nothing.
TEST_F(RouterTest, FailureHooksOutliveTheRouter) {
  project::Step flow;
  flow.type = "catch";
  flow.scope = "flow";
  project::Route watch = MakeRoute("watch", "mq");
  watch.steps = {flow};
  project_.routes = {watch, MakeRoute("feed", "bad")};
  Build({"mq", "bad"});
  Put("t1", 1.0);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return inboxes_["mq"]->Count() == 1; }));

  router_->Stop();
  router_.reset();
  {
    std::lock_guard lock(inboxes_["bad"]->mu);
    inboxes_["bad"]->failWith = "broker gone";  // a new text calls the hooks again
  }
  workers_["bad"]->Enqueue(adapter::Message{});
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return workers_["bad"]->Stats().lastError == "broker gone"; }));
  EXPECT_EQ(inboxes_["mq"]->Count(), 1u);
}
}  // namespace
}  // namespace tarveloquin::routing
