#include "engine/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "base/json.hpp"
#include "storeforward/queue.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::engine {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

class StatusDriver : public sources::Driver {
 public:
  explicit StatusDriver(std::vector<device::Status> statuses) : statuses_(std::move(statuses)) {}
  void Close() override {}
  void Start(const base::Context&, sources::Emit) override {}
  std::vector<device::Status> Status() override { return statuses_; }

 private:
  std::vector<device::Status> statuses_;
};

class ConnectedDestination : public adapter::Destination {
 public:
  void Close() override {}
  base::Status Send(const base::Context&, const adapter::Message&) override { return {}; }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {.state = "connected", .lastError = "", .since = {}}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
};

project::Tag StatusTag(std::string id, bool enabled) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = enabled;
  return t;
}

device::Status DeviceStatus(std::string id, std::uint64_t requests, std::uint64_t timeouts,
                            std::uint64_t exceptions, std::uint64_t errors) {
  device::Status s;
  s.deviceId = std::move(id);
  s.state = "connected";
  s.requests = requests;
  s.timeouts = timeouts;
  s.exceptions = exceptions;
  s.errors = errors;
  return s;
}

TEST(StatusTest, IdleDocumentHasEmptyListsAndTables) {
  base::FakeClock clock;
  RequestRate rate(clock.Steady());
  StatusDeps deps{
      .current = [] { return StatusRun{}; }, .store = nullptr, .rate = &rate, .clock = &clock};
  Json j = ToJson(BuildStatus(deps));
  EXPECT_EQ(j.dump(),
            R"({"state":"stopped","publishing":false,"projectId":"","projectName":"","version":0,)"
            R"("startedAt":"0001-01-01T00:00:00Z","uptimeSec":0,"devices":[],"destinations":[],)"
            R"("routes":{},"quality":{},"activeTags":0,"requestsPerSec":0.0,"pollErrors":0,)"
            R"("clock":{"state":"","offsetMs":0.0,"sets":0,"setClock":false},"published":0,)"
            R"("destinationErrors":0,"buffered":0,"alarms":[],"activeAlarms":0,)"
            R"("unackedAlarms":0})");
}

// One run with every part the status reads, each set so that a miscount shows.
TEST(StatusTest, RunningDocument) {
  base::FakeClock clock;
  RequestRate rate(clock.Steady());
  tags::Store store(clock);
  base::Time started = clock.Now();
  clock.Advance(2700ms);

  project::Project p;
  p.id = "p1";
  p.name = "Line 1";
  project::Device press;
  press.id = "d1";
  press.name = "Press";
  project::Device oldName;
  oldName.id = "d2";
  oldName.name = "Old";
  project::Device newName = oldName;
  newName.name = "New";
  p.devices = {press, oldName, newName};
  p.destinations.push_back({.id = "a", .name = "Broker", .type = "mqtt", .enabled = true});
  p.destinations.push_back({.id = "b", .name = "Off", .type = "http", .enabled = false});
  p.destinations.push_back({.id = "c", .name = "Broken", .type = "sql", .enabled = true});
  p.tags = {StatusTag("good", true), StatusTag("bad", true), StatusTag("never", true),
            StatusTag("disabled", false)};
  std::vector<project::Tag> discovered = {StatusTag("found", true)};
  store.Update({.tagId = "good", .value = 1.0, .quality = tags::kGood});
  store.Update({.tagId = "bad", .quality = tags::kBad, .error = "x"});
  store.Update({.tagId = "disabled", .value = 1.0, .quality = tags::kGood});
  store.Update({.tagId = "found", .value = 2.0, .quality = tags::kGood});

  StatusDriver first({DeviceStatus("d1", 10, 1, 2, 3), DeviceStatus("d9", 0, 0, 0, 0)});
  StatusDriver second({DeviceStatus("d2", 5, 0, 0, 1)});
  routing::Delivery broker("Broker", std::make_unique<ConnectedDestination>(), nullptr, "", 0,
                           nullptr, clock);

  StatusRun run;
  run.keep = std::make_shared<int>(0);
  run.project = &p;
  run.version = 7;
  run.startedAt = started;
  run.drivers = {&first, &second};
  run.delivery = [&](std::string_view id) -> routing::Delivery* {
    return id == "a" ? &broker : nullptr;
  };
  run.routes = [] { return std::map<std::string, routing::RouteStats>{{"r1", {.published = 3}}}; };
  run.discovered = discovered;
  run.alarms = [] {
    return std::vector<AlarmState>{{.active = true, .acked = false},
                                   {.active = false, .acked = false},
                                   {.active = true, .acked = true}};
  };
  StatusDeps deps{.current = [&] { return run; }, .store = &store, .rate = &rate, .clock = &clock};

  Status s = BuildStatus(deps);
  EXPECT_EQ(s.state, "running");
  EXPECT_TRUE(s.publishing);
  EXPECT_EQ(s.projectId, "p1");
  EXPECT_EQ(s.projectName, "Line 1");
  EXPECT_EQ(s.version, 7);
  EXPECT_EQ(s.startedAt, started);
  EXPECT_EQ(s.uptimeSec, 2);
  ASSERT_EQ(s.devices.size(), 3U);
  EXPECT_EQ(s.devices[0].name, "Press");
  EXPECT_EQ(s.devices[1].name, "");  // no project device of that identifier
  EXPECT_EQ(s.devices[2].name, "New");
  EXPECT_EQ(s.pollErrors, 7U);
  EXPECT_EQ(s.requestsPerSec, 5.5);  // 15 requests over 2.7 s, cut to one decimal

  ASSERT_EQ(s.destinations.size(), 3U);
  EXPECT_EQ(s.destinations[0].status.state, "connected");
  EXPECT_EQ(s.destinations[1].status.state, "disabled");
  EXPECT_EQ(s.destinations[1].type, "http");
  EXPECT_EQ(s.destinations[2].status.state, "disabled");  // enabled, but never created
  EXPECT_EQ(s.destinations[2].stats.sent, 0U);

  EXPECT_THAT(s.routes, ElementsAre(Pair("r1", routing::RouteStats{.published = 3})));
  EXPECT_EQ(s.activeTags, 4);  // "never" counts without a quality; "disabled" does not
  EXPECT_THAT(s.quality, ElementsAre(Pair("BAD", 1), Pair("GOOD", 2)));
  EXPECT_EQ(s.activeAlarms, 2);
  EXPECT_EQ(s.unackedAlarms, 2);
  EXPECT_EQ(s.clock.state, "off");
  EXPECT_TRUE(s.alarms.empty());

  Json j = ToJson(s);
  ASSERT_TRUE(j.contains("discoveredTags"));
  EXPECT_EQ(j["discoveredTags"][0]["tagId"], "found");
  EXPECT_EQ(j["destinations"][1]["status"]["state"], "disabled");
  EXPECT_EQ(j["destinationErrors"], 0);
  EXPECT_EQ(j["routes"]["r1"]["published"], 3);
}

TEST(StatusTest, RunWithClockCheckReportsIt) {
  base::FakeClock clock;
  project::Project p;
  StatusRun run;
  run.project = &p;
  run.clockCheck = [] { return timesync::Status{.state = "in-step", .server = "pool"}; };
  Status s = BuildStatus({.current = [&] { return run; }, .clock = &clock});
  EXPECT_EQ(s.clock.state, "in-step");
  EXPECT_EQ(s.clock.server, "pool");
  EXPECT_FALSE(ToJson(s).contains("discoveredTags"));
  EXPECT_EQ(ToJson(s)["devices"], Json::array());
}

// A disk buffer that refuses for lack of room under the "alarm" policy raises a system alarm;
// the alarms come sorted, and every destination's unconsumed records count as buffered.
TEST(StatusTest, FullBuffersRaiseSortedSystemAlarms) {
  base::FakeClock clock;
  testing::TempDir dir;
  project::Project p;
  p.destinations.push_back({.id = "z", .name = "Zeta", .type = "http", .enabled = true});
  p.destinations.push_back({.id = "a", .name = "Alpha", .type = "http", .enabled = true});
  std::map<std::string, std::unique_ptr<routing::Delivery>, std::less<>> workers;
  for (const project::Destination& d : p.destinations) {
    auto queue =
        storeforward::Queue::Open(dir.Path() / d.id, {.maxRecords = 1, .overflow = "alarm"}, clock);
    ASSERT_TRUE(queue) << queue.error().Message();
    ASSERT_TRUE((*queue)->Push(R"({"topic":"t"})", clock.Now()));
    workers[d.id] =
        std::make_unique<routing::Delivery>(d.name, std::make_unique<ConnectedDestination>(),
                                            std::move(*queue), "alarm", 0, nullptr, clock);
    // Behind a record on disk, a new message goes to disk too, where there is no room.
    workers[d.id]->Enqueue(adapter::Message{.topic = "t"});
  }
  StatusRun run;
  run.project = &p;
  run.delivery = [&](std::string_view id) -> routing::Delivery* {
    auto it = workers.find(id);
    return it == workers.end() ? nullptr : it->second.get();
  };
  Status s = BuildStatus({.current = [&] { return run; }, .clock = &clock});
  EXPECT_THAT(s.alarms, ElementsAre("Destination Alpha: store and forward buffer is full",
                                    "Destination Zeta: store and forward buffer is full"));
  EXPECT_EQ(s.buffered, 2);
  for (auto& [id, worker] : workers) worker->Stop();
}

// Messages a destination lost are delivery errors, and name the destination among the alarms for
// ten minutes after the last loss.
TEST(StatusTest, DroppedMessagesAreErrorsAndAlarms) {
  base::FakeClock clock;
  project::Project p;
  p.destinations.push_back({.id = "b", .name = "Broker", .type = "mqtt", .enabled = true});
  routing::Delivery broker("Broker", std::make_unique<ConnectedDestination>(), nullptr, "", 0,
                           nullptr, clock, 1);
  for (int i = 0; i < 2048; ++i) broker.Enqueue(adapter::Message{.topic = "t"});
  StatusRun run;
  run.project = &p;
  run.delivery = [&](std::string_view) { return &broker; };
  Status s = BuildStatus({.current = [&] { return run; }, .clock = &clock});
  EXPECT_EQ(s.destErrors, 48u);
  EXPECT_THAT(s.alarms, ElementsAre("Destination Broker: 48 messages dropped (the memory queue is "
                                    "full and store-and-forward is off)"));
  clock.Advance(base::minutes(10));
  s = BuildStatus({.current = [&] { return run; }, .clock = &clock});
  EXPECT_EQ(s.destErrors, 48u);
  EXPECT_TRUE(s.alarms.empty());
  broker.Stop();
}

// A failed send is one error, and a message it lost is one more, not two: a run of two refused
// sends, lost for want of a disk buffer, or given back to a disk buffer with room for one.
TEST(StatusTest, AMessageLostWithItsFailedSendIsOneError) {
  class Refusing final : public ConnectedDestination {
   public:
    base::Status Send(const base::Context&, const adapter::Message&) override {
      return base::Fail("refused");
    }
  };
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "a disk buffer with room for one" : "no disk buffer");
    testing::TempDir dir;
    std::unique_ptr<storeforward::Queue> queue;
    if (buffered) {
      auto q = storeforward::Queue::Open(dir / "buffer", {.maxRecords = 1, .overflow = "alarm"});
      ASSERT_TRUE(q);
      queue = std::move(*q);
    }
    project::Project p;
    p.destinations.push_back({.id = "b", .name = "Broker", .type = "mqtt", .enabled = true});
    routing::Delivery broker("Broker", std::make_unique<Refusing>(), std::move(queue),
                             buffered ? "alarm" : "", 0, nullptr);
    broker.Enqueue(adapter::Message{.topic = "t"});
    broker.Enqueue(adapter::Message{.topic = "t"});
    base::CancelSource run;
    broker.Start(run.Get());
    // Without a buffer both go, one per send; with one, the second is refused.
    const std::uint64_t lost = buffered ? 1 : 2;
    ASSERT_TRUE(testing::WaitUntil([&] { return broker.Stats().dropped == lost; }));
    StatusRun current;
    current.project = &p;
    current.delivery = [&](std::string_view) { return &broker; };
    // The stored one is tried again and again: a look between two unchanged counts.
    for (int tries = 0;; ++tries) {
      ASSERT_LT(tries, 100);
      const std::uint64_t failed = broker.Stats().failed;
      const Status s = BuildStatus({.current = [&] { return current; }});
      if (broker.Stats().failed != failed) continue;
      // Every failed send lost a message, or lost none.
      EXPECT_EQ(s.destErrors, buffered ? failed : lost);
      break;
    }
    broker.Stop();
  }
}

// The rate holds between calls less than 1 s apart, and a lower total (a new run's counters)
// keeps the last rate for that step and becomes the new base.
TEST(StatusTest, RequestRateSteps) {
  base::FakeClock clock;
  RequestRate rate(clock.Steady());
  struct Step {
    base::Duration advance;
    std::uint64_t total;
    double want;
  };
  const std::vector<Step> steps = {
      {500ms, 100, 0},    // too soon after the start: the start stays the base
      {1500ms, 100, 50},  // 100 in 2 s
      {500ms, 130, 50},   // too soon: unchanged
      {1500ms, 10, 50},   // below the last total
      {3s, 20, 3.3},      // 10 in 3 s, cut rather than rounded
      {1s, 20, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].advance);
    EXPECT_EQ(rate.Update(steps[i].total, clock.Steady()), steps[i].want);
  }
}

}  // namespace
}  // namespace tarveloquin::engine
