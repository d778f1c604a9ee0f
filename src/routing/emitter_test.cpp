#include "routing/emitter.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>

#include "base/json.hpp"

namespace tarveloquin::routing {
namespace {

using std::chrono::milliseconds;

project::Step MakeStep(std::string type) {
  project::Step s;
  s.type = std::move(type);
  return s;
}

class EmitterTest : public ::testing::Test {
 protected:
  void Make(std::vector<project::Step> steps, std::string topic = "") {
    route_.id = "r1";
    route_.name = "Route";
    route_.topic = std::move(topic);
    route_.steps = std::move(steps);
    // A step of another kind never acts on finished messages.
    route_.steps.insert(route_.steps.begin(), MakeStep("condition"));
    emitter_.emplace(
        route_, "Plant", clock_, timers_,
        [this](adapter::Message m) {
          std::lock_guard lock(mu_);
          sent_.push_back(std::move(m));
        },
        [this] { return pending_.load(); });
  }

  // A single-value message of a tag of the device "Press".
  Outbound Single(std::string tag, double v) {
    Outbound m;
    auto t = std::make_shared<project::Tag>();
    t->tagId = tag;
    t->name = tag;
    m.tag = t;
    tags::Value value;
    value.value = v;
    value.quality = "GOOD";
    m.value = std::make_shared<const tags::Value>(std::move(value));
    m.device = "Press";
    m.key = tag;
    m.at = clock_.Now();
    m.topic = Expand("tarveloquin/{device}/{tag}", "Plant", &*m.tag, m.device);
    return m;
  }

  void SendSingle(std::string tag, double v) {
    Outbound m = Single(tag, v);
    base::Json payload{{"tag", tag}, {"value", v}};
    emitter_->Send(std::move(m), payload);
    ASSERT_TRUE(timers_.WaitIdle());
  }

  void Advance(int ms) {
    clock_.Advance(milliseconds(ms));
    ASSERT_TRUE(timers_.WaitIdle());
  }

  std::vector<adapter::Message> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::FakeClock clock_;
  Timers timers_{clock_};
  project::Route route_;
  std::atomic<std::size_t> pending_{0};
  std::mutex mu_;
  std::vector<adapter::Message> sent_;
  std::optional<Emitter> emitter_;
};

TEST_F(EmitterTest, WithoutPostStepsTheMessageIsHandedOverAsIs) {
  Make({});
  base::Time at = clock_.Now();
  SendSingle("Temp", 21.5);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].routeId, "r1");
  EXPECT_EQ(sent[0].topic, "tarveloquin/Press/Temp");
  EXPECT_EQ(sent[0].payload, R"({"tag":"Temp","value":21.5})");
  EXPECT_EQ(sent[0].contentType, "application/json");
  EXPECT_EQ(sent[0].time, at);
  EXPECT_EQ(sent[0].meta, (std::map<std::string, std::string>{{"defaultTopic", "true"}}));
  EXPECT_EQ(emitter_->Published(), 1u);
  EXPECT_EQ(emitter_->LastPublish(), clock_.Now());
}

TEST_F(EmitterTest, NonFinitePayloadIsDroppedUncounted) {
  Make({});
  emitter_->Send(Single("Temp", 0),
                 base::Json{{"value", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(emitter_->Published(), 0u);
  EXPECT_EQ(emitter_->Suppressed(), 0u);
}

TEST_F(EmitterTest, BatchByCountSendsOneArrayWithTheFirstMessagesDevice) {
  project::Step batch = MakeStep("batch");
  batch.maxCount = 3;
  Make({batch});
  base::Time first = clock_.Now();
  SendSingle("a", 1);
  Advance(10);
  SendSingle("b", 2);
  EXPECT_TRUE(Sent().empty());
  SendSingle("c", 3);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "tarveloquin/Press");
  EXPECT_EQ(sent[0].payload,
            R"([{"tag":"a","value":1},{"tag":"b","value":2},{"tag":"c","value":3}])");
  EXPECT_EQ(sent[0].time, first);
  EXPECT_EQ(emitter_->Published(), 1u);
}

TEST_F(EmitterTest, BatchWindowFlushesWhatCameAndCountAndWindowDoNotDoubleSend) {
  project::Step batch = MakeStep("batch");
  batch.maxCount = 2;
  batch.maxMs = 1000;
  Make({batch}, "plant/{device}/{tag}");
  SendSingle("a", 1);
  Advance(999);
  EXPECT_TRUE(Sent().empty());
  Advance(1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "plant/Press");
  EXPECT_TRUE(sent[0].meta.empty());
  EXPECT_EQ(base::Json::parse(sent[0].payload).size(), 1u);

  // Count flush first: the window of that batch sends nothing later.
  SendSingle("b", 2);
  SendSingle("c", 3);
  EXPECT_EQ(Sent().size(), 2u);
  Advance(1000);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(EmitterTest, WindowTimerThatFiresAsACountFlushTakesTheBatchLeavesTheNextBatchAlone) {
  project::Step batch = MakeStep("batch");
  batch.maxCount = 2;
  batch.maxMs = 100;
  Make({batch});
  // A timer due with the window, ahead of it, holds the timer task while the count flush and
  // the next batch's first message come in.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  timers_.After(milliseconds(100), [&] {
    entered.set_value();
    released.wait();
  });
  SendSingle("a", 1);
  clock_.Advance(milliseconds(100));
  entered.get_future().wait();
  emitter_->Send(Single("b", 2), base::Json{{"v", 2}});
  emitter_->Send(Single("c", 3), base::Json{{"v", 3}});
  release.set_value();
  ASSERT_TRUE(timers_.WaitIdle());
  // The window that was due belonged to the flushed batch; the new one waits for its own.
  ASSERT_EQ(Sent().size(), 1u);
  Advance(99);
  EXPECT_EQ(Sent().size(), 1u);
  Advance(1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(base::Json::parse(sent[1].payload).size(), 1u);
}

TEST_F(EmitterTest, WindowOnlyBatchCollectsUntilTheWindowCloses) {
  project::Step batch = MakeStep("batch");
  batch.maxMs = 500;
  Make({batch});
  for (int i = 0; i < 4; ++i) SendSingle("a", i);
  EXPECT_TRUE(Sent().empty());
  Advance(500);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Json::parse(sent[0].payload).size(), 4u);
}

TEST_F(EmitterTest, DebounceSendsOnlyTheLastMessageOfEachKeyAfterQuiet) {
  project::Step debounce = MakeStep("debounce");
  debounce.quietMs = 500;
  Make({debounce});
  SendSingle("A", 1);  // t = 0
  Advance(100);
  SendSingle("A", 2);  // t = 100
  Advance(50);
  SendSingle("B", 9);  // t = 150: another key, its own timer
  Advance(50);
  SendSingle("A", 3);  // t = 200
  Advance(449);        // t = 649
  EXPECT_TRUE(Sent().empty());
  Advance(1);  // t = 650: B
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(base::Json::parse(Sent()[0].payload)["value"], 9);
  Advance(49);  // t = 699
  EXPECT_EQ(Sent().size(), 1u);
  Advance(1);  // t = 700: A with the value of t = 200
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(base::Json::parse(sent[1].payload)["value"], 3);
  Advance(5000);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(EmitterTest, ThrottleDropsAndCountsWhileTheQueueIsFull) {
  project::Step throttle = MakeStep("throttle");
  throttle.queue = 100;
  Make({throttle});
  pending_ = 100;
  SendSingle("a", 1);
  pending_ = 250;
  SendSingle("a", 2);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(emitter_->Suppressed(), 2u);
  EXPECT_EQ(emitter_->Published(), 0u);
  pending_ = 99;
  SendSingle("a", 3);
  EXPECT_EQ(Sent().size(), 1u);

  // A queue below 1 counts as 1.
  project::Step zero = MakeStep("throttle");
  Make({zero});
  pending_ = 0;
  SendSingle("a", 4);
  pending_ = 1;
  SendSingle("a", 5);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(emitter_->Suppressed(), 1u);
}

TEST_F(EmitterTest, TemplateSetsPayloadAndContentTypeAndBatchEmbedsText) {
  project::Step text = MakeStep("template");
  text.templateText = "{{tag}}={{value}}";
  Make({text});
  SendSingle("Temp", 3);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contentType, "text/plain");
  EXPECT_EQ(sent[0].payload, "Temp=3");

  // Text members of a batch become JSON strings; a template after the batch sees the array.
  project::Step batch = MakeStep("batch");
  batch.maxCount = 2;
  project::Step wrap = MakeStep("template");
  wrap.templateText = R"({"n":{{value}},"route":"{{route}}"})";
  Make({text, batch, wrap});
  SendSingle("a", 1);
  SendSingle("b", 2);
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].contentType, "application/json");
  EXPECT_EQ(sent[1].payload, R"({"n":["a=1","b=2"],"route":"Route"})");
}

TEST_F(EmitterTest, StopDropsHeldBatchesAndDebouncedMessages) {
  project::Step debounce = MakeStep("debounce");
  debounce.quietMs = 100;
  project::Step batch = MakeStep("batch");
  batch.maxCount = 5;
  batch.maxMs = 1000;
  Make({batch, debounce});
  SendSingle("a", 1);
  emitter_->Stop();
  Advance(2000);
  SendSingle("a", 2);
  Advance(2000);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace tarveloquin::routing
