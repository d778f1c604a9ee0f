// Subscriptions on a fake clock: publishing cycles, keep-alives, lifetime, item queues,
// acknowledgements, filters and the services' refusals.
#include "protocols/uastack/subscription.hpp"

#include <gtest/gtest.h>

#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "ns=1;i=1";

DataValue SubscribedValueOf(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

double AsDouble(const DataValue& d) { return std::get<double>(d.value->Value()); }

ExtensionObject FilterOf(DataChangeFilter f) {
  ExtensionObject eo;
  eo.typeId = NodeId::Numeric(0, typeid_::kDataChangeFilter);
  eo.encoding = ExtensionObject::Encoding::kBinary;
  eo.body = Encode([&](Writer& w) { w.Record(f); });
  return eo;
}

struct Fixture : ::testing::Test {
  base::FakeClock clock;
  AddressSpace nodes{"urn:test", [this] { return ToDateTime(clock.Now()); }};
  Subscriptions subs{nodes, clock};
  std::uint16_t ns = nodes.AddNamespace("urn:test:tags");
  std::vector<PublishAnswer> answers;  // of queued Publish requests, in order

  Fixture() {
    nodes.SetValueListener(
        [this](const std::string& key, const DataValue& v) { subs.ValueChanged(key, v); });
    for (const char* name : {"A", "B", "C"}) {
      EXPECT_TRUE(nodes.AddVariable(Node(name), {ns, name}, NodeId::Numeric(0, ns0::kObjectsFolder),
                                    NodeId::Numeric(0, ns0::kDouble),
                                    SubscribedValueOf(Variant::Double(0)), access::kCurrentRead));
    }
    EXPECT_TRUE(nodes.AddVariable(Node("Text"), {ns, "Text"},
                                  NodeId::Numeric(0, ns0::kObjectsFolder),
                                  NodeId::Numeric(0, ns0::kString),
                                  SubscribedValueOf(Variant::String("x")), access::kCurrentRead));
  }

  NodeId Node(const std::string& name) const { return NodeId::String(ns, name); }
  void Set(const std::string& name, double v) {
    ASSERT_TRUE(nodes.SetValue(Node(name), SubscribedValueOf(Variant::Double(v))));
  }

  std::uint32_t Subscribe(std::uint32_t keepAlive = 3, std::uint32_t lifetime = 9,
                          std::uint32_t maxNotifications = 0, const char* session = kSession) {
    CreateSubscriptionRequest req;
    req.requestedPublishingInterval = 100;
    req.requestedMaxKeepAliveCount = keepAlive;
    req.requestedLifetimeCount = lifetime;
    req.maxNotificationsPerPublish = maxNotifications;
    auto resp = subs.Create(session, req);
    EXPECT_TRUE(resp);
    return resp ? resp->subscriptionId : 0;
  }

  MonitoredItemCreateResult Monitor(std::uint32_t sub, const std::string& name,
                                    std::uint32_t queueSize = 1, bool discardOldest = true,
                                    ExtensionObject filter = {},
                                    MonitoringMode mode = MonitoringMode::kReporting,
                                    std::uint32_t attribute = attr::kValue) {
    CreateMonitoredItemsRequest req;
    req.subscriptionId = sub;
    MonitoredItemCreateRequest item;
    item.itemToMonitor.nodeId = Node(name);
    item.itemToMonitor.attributeId = attribute;
    item.monitoringMode = mode;
    item.requestedParameters.clientHandle = 100;
    item.requestedParameters.queueSize = queueSize;
    item.requestedParameters.discardOldest = discardOldest;
    item.requestedParameters.filter = std::move(filter);
    req.itemsToCreate.push_back(item);
    auto resp = subs.CreateItems(kSession, req);
    EXPECT_TRUE(resp);
    return resp ? resp->results.at(0) : MonitoredItemCreateResult{};
  }

  // Queues a Publish request (or gives its immediate answer).
  std::optional<PublishAnswer> Publish(std::vector<SubscriptionAcknowledgement> acks = {},
                                       std::uint32_t timeoutHint = 0) {
    PublishRequest req;
    req.header.timeoutHint = timeoutHint;
    req.subscriptionAcknowledgements = std::move(acks);
    return subs.Publish(kSession, req,
                        [this](PublishAnswer a) { answers.push_back(std::move(a)); });
  }

  // Moves the clock through `cycles` publishing intervals of 100 ms.
  void Cycles(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      clock.Advance(100ms);
      subs.Tick();
    }
  }
};

using SubscriptionTest = Fixture;

TEST_F(SubscriptionTest, KeepAliveAtTheFirstCycleThenEveryMaxKeepAliveCount) {
  std::uint32_t sub = Subscribe(/*keepAlive=*/3, /*lifetime=*/30);
  ASSERT_FALSE(Publish());
  ASSERT_FALSE(Publish());
  Cycles(1);
  // The first cycle sends a keep-alive at once; it names the next sequence number, unused.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response.subscriptionId, sub);
  EXPECT_TRUE(answers[0].response.notificationMessage->KeepAlive());
  EXPECT_EQ(answers[0].response.notificationMessage->sequenceNumber, 1u);
  Cycles(2);
  EXPECT_EQ(answers.size(), 1u);
  Cycles(1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].response.notificationMessage->KeepAlive());
  EXPECT_EQ(answers[1].response.notificationMessage->sequenceNumber, 1u);

  // A change goes out at the next cycle, with the number the keep-alives announced.
  Monitor(sub, "A");
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 3u);
  const auto& msg = *answers[2].response.notificationMessage;
  ASSERT_EQ(msg.dataChanges.size(), 1u);
  EXPECT_EQ(msg.sequenceNumber, 1u);
  EXPECT_EQ(msg.dataChanges[0].clientHandle, 100u);
  EXPECT_EQ(AsDouble(msg.dataChanges[0].value), 0);
  // The keep-alive counter starts again from the last message.
  ASSERT_FALSE(Publish());
  Cycles(2);
  EXPECT_EQ(answers.size(), 3u);
  Cycles(1);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[3].response.notificationMessage->KeepAlive());
  EXPECT_EQ(answers[3].response.notificationMessage->sequenceNumber, 2u);
}

TEST_F(SubscriptionTest, LifetimeRunsOutWithoutPublishRequests) {
  std::uint32_t sub = Subscribe(/*keepAlive=*/3, /*lifetime=*/9);
  std::uint32_t other = Subscribe(3, 9, 0, "ns=1;i=2");
  // The other session always has a request queued (each answer queues the next, from within
  // the responder): its subscription lives on.
  PublishRequest keep;
  std::vector<PublishAnswer> otherAnswers;
  std::function<void()> queueOther = [&] {
    subs.Publish("ns=1;i=2", keep, [&](PublishAnswer a) {
      otherAnswers.push_back(std::move(a));
      queueOther();
    });
  };
  queueOther();
  Cycles(8);
  EXPECT_EQ(subs.Count(), 2u);
  // The first cycle was due (a keep-alive) and found no request: nothing was sent.
  EXPECT_TRUE(answers.empty());
  Cycles(1);
  EXPECT_EQ(subs.Count(), 1u);

  // The next request of the session learns why the subscription ended.
  auto notice = Publish();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->fault, status::kGood);
  EXPECT_EQ(notice->response.subscriptionId, sub);
  EXPECT_EQ(notice->response.notificationMessage->statusChange, status::kBadTimeout);
  auto none = Publish();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->fault, status::kBadNoSubscription);

  Cycles(20);
  EXPECT_EQ(subs.Count(), 1u);
  // Keep-alives at the first cycle and every third after it.
  ASSERT_EQ(otherAnswers.size(), 10u);
  EXPECT_EQ(otherAnswers.back().response.subscriptionId, other);
}

TEST_F(SubscriptionTest, LateSubscriptionAnswersTheNextRequestAtOnce) {
  std::uint32_t sub = Subscribe();
  Monitor(sub, "A");
  Cycles(1);  // due, but no request
  auto now = Publish();
  ASSERT_TRUE(now);
  ASSERT_EQ(now->response.notificationMessage->dataChanges.size(), 1u);
  // Nothing more is due: the next request waits.
  EXPECT_FALSE(Publish());
}

TEST_F(SubscriptionTest, QueueOverflowOnTheFakeClock) {
  struct Case {
    const char* name;
    std::uint32_t queueSize;
    bool discardOldest;
    std::vector<double> want;
    std::vector<bool> overflow;
  };
  // The initial value 0, then 1 to 5 within one publishing interval.
  const Case cases[] = {
      {"discard oldest", 3, true, {3, 4, 5}, {true, false, false}},
      {"discard newest", 3, false, {0, 1, 5}, {false, false, true}},
      {"queue of one", 1, true, {5}, {false}},
      {"room for all", 10, true, {0, 1, 2, 3, 4, 5}, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers.clear();
    std::uint32_t sub = Subscribe();
    auto item = Monitor(sub, "A", c.queueSize, c.discardOldest);
    EXPECT_EQ(item.revisedQueueSize, c.queueSize);
    for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) Set("A", v);
    ASSERT_FALSE(Publish());
    Cycles(1);
    ASSERT_EQ(answers.size(), 1u);
    const auto& changes = answers[0].response.notificationMessage->dataChanges;
    ASSERT_EQ(changes.size(), c.want.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(AsDouble(changes[i].value), c.want[i]) << i;
      bool overflow = (changes[i].value.status.value_or(0) & kOverflowBits) == kOverflowBits;
      EXPECT_EQ(overflow, c.overflow[i]) << i;
    }
    ASSERT_TRUE(subs.Delete(kSession, DeleteSubscriptionsRequest{{}, {sub}}));
    Set("A", 0);
  }
}

TEST_F(SubscriptionTest, AcknowledgementsAndRepublish) {
  std::uint32_t sub = Subscribe(3, 30);
  Monitor(sub, "A");
  ASSERT_FALSE(Publish());
  Cycles(1);  // message 1: the initial value
  Set("A", 7);
  ASSERT_FALSE(Publish());
  Cycles(1);  // message 2
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].response.notificationMessage->sequenceNumber, 2u);
  EXPECT_EQ(answers[1].response.availableSequenceNumbers, (std::vector<std::uint32_t>{1, 2}));

  auto again = subs.Republish(kSession, RepublishRequest{{}, sub, 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(AsDouble(again->notificationMessage->dataChanges.at(0).value), 0);

  ASSERT_FALSE(Publish({{sub, 1}, {sub, 99}, {sub + 100, 1}}));
  Set("A", 8);
  Cycles(1);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2].response.results,
            (std::vector<std::uint32_t>{status::kGood, status::kBadSequenceNumberUnknown,
                                        status::kBadSubscriptionIdInvalid}));
  EXPECT_EQ(answers[2].response.availableSequenceNumbers, (std::vector<std::uint32_t>{2, 3}));

  struct Refusal {
    const char* what;
    std::uint32_t sub;
    std::uint32_t sequence;
    const char* session;
    std::uint32_t want;
  };
  const Refusal refusals[] = {
      {"acknowledged", sub, 1, kSession, status::kBadMessageNotAvailable},
      {"never sent", sub, 50, kSession, status::kBadMessageNotAvailable},
      {"unknown subscription", sub + 100, 2, kSession, status::kBadSubscriptionIdInvalid},
      {"another session's", sub, 2, "ns=1;i=9", status::kBadSubscriptionIdInvalid},
  };
  for (const auto& r : refusals) {
    auto res = subs.Republish(r.session, RepublishRequest{{}, r.sub, r.sequence});
    ASSERT_FALSE(res) << r.what;
    EXPECT_EQ(res.error(), r.want) << r.what;
  }
}

// A variable read through a callback reports its changes itself; its item starts from the
// callback's value.
TEST_F(SubscriptionTest, CallbackVariableReportsItsChanges) {
  double current = 4;
  ASSERT_TRUE(nodes.AddVariable(Node("Live"), {ns, "Live"}, NodeId::Numeric(0, ns0::kObjectsFolder),
                                NodeId::Numeric(0, ns0::kDouble), {}, access::kCurrentRead,
                                [&] { return SubscribedValueOf(Variant::Double(current)); }));
  std::uint32_t sub = Subscribe();
  Monitor(sub, "Live", 10);
  current = 5;
  ASSERT_TRUE(nodes.ReportValue(Node("Live"), SubscribedValueOf(Variant::Double(current))));
  EXPECT_FALSE(nodes.ReportValue(Node("Nowhere"), SubscribedValueOf(Variant::Double(1))));
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 1u);
  std::vector<double> seen;
  for (const auto& n : answers[0].response.notificationMessage->dataChanges)
    seen.push_back(AsDouble(n.value));
  EXPECT_EQ(seen, (std::vector<double>{4, 5}));
}

TEST_F(SubscriptionTest, MaxNotificationsPerPublishSplitsMessages) {
  std::uint32_t sub = Subscribe(3, 9, /*maxNotifications=*/2);
  for (const char* n : {"A", "B", "C"}) Monitor(sub, n);
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response.notificationMessage->dataChanges.size(), 2u);
  EXPECT_TRUE(answers[0].response.moreNotifications);
  // The rest goes with the next request, at once.
  auto rest = Publish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->response.notificationMessage->dataChanges.size(), 1u);
  EXPECT_FALSE(rest->response.moreNotifications);
  EXPECT_EQ(rest->response.notificationMessage->sequenceNumber, 2u);
}

TEST_F(SubscriptionTest, FiltersDecideWhatIsAChange) {
  std::uint32_t sub = Subscribe(3, 30);
  Monitor(sub, "A", 10, true,
          FilterOf({DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute, 0.5}));
  Monitor(sub, "B", 10, true, FilterOf({DataChangeTrigger::kStatus, DeadbandType::kNone, 0}));
  for (double v : {0.4, 0.6, 0.9, 2.0}) Set("A", v);  // 0.6 and 2.0 pass the deadband
  Set("B", 5);                                        // a value change alone is no change
  DataValue bad = SubscribedValueOf(Variant::Double(5));
  bad.status = status::kBadDeviceFailure;
  ASSERT_TRUE(nodes.SetValue(Node("B"), bad));
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 1u);
  // Items report in the order they were made: A's initial 0, 0.6 and 2.0, then B's initial
  // value and its status change.
  std::vector<double> values;
  std::vector<std::uint32_t> statuses;
  for (const auto& n : answers[0].response.notificationMessage->dataChanges) {
    values.push_back(AsDouble(n.value));
    statuses.push_back(n.value.status.value_or(0));
  }
  EXPECT_EQ(values, (std::vector<double>{0, 0.6, 2.0, 0, 5}));
  EXPECT_EQ(statuses.back(), status::kBadDeviceFailure);
}

TEST_F(SubscriptionTest, ItemRefusals) {
  std::uint32_t sub = Subscribe();
  DataChangeFilter percent{DataChangeTrigger::kStatusValue, DeadbandType::kPercent, 10};
  DataChangeFilter negative{DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute, -1};
  DataChangeFilter absolute{DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute, 1};
  DataChangeFilter trigger{static_cast<DataChangeTrigger>(7), DeadbandType::kNone, 0};
  ExtensionObject event;
  event.typeId = NodeId::Numeric(0, typeid_::kEventFilter);
  event.encoding = ExtensionObject::Encoding::kBinary;
  struct Case {
    const char* what;
    std::string node;
    std::uint32_t attribute;
    ExtensionObject filter;
    MonitoringMode mode;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"unknown node",
       "Nowhere",
       attr::kValue,
       {},
       MonitoringMode::kReporting,
       status::kBadNodeIdUnknown},
      {"attribute of no variable",
       "A",
       99,
       {},
       MonitoringMode::kReporting,
       status::kBadAttributeIdInvalid},
      {"filter on another attribute", "A", attr::kDisplayName, FilterOf({}),
       MonitoringMode::kReporting, status::kBadFilterNotAllowed},
      {"percent deadband without a range", "A", attr::kValue, FilterOf(percent),
       MonitoringMode::kReporting, status::kBadMonitoredItemFilterUnsupported},
      {"negative deadband", "A", attr::kValue, FilterOf(negative), MonitoringMode::kReporting,
       status::kBadDeadbandFilterInvalid},
      {"deadband on text", "Text", attr::kValue, FilterOf(absolute), MonitoringMode::kReporting,
       status::kBadFilterNotAllowed},
      {"unknown trigger", "A", attr::kValue, FilterOf(trigger), MonitoringMode::kReporting,
       status::kBadMonitoredItemFilterInvalid},
      {"event filter", "A", attr::kValue, event, MonitoringMode::kReporting,
       status::kBadMonitoredItemFilterUnsupported},
      {"unknown mode",
       "A",
       attr::kValue,
       {},
       static_cast<MonitoringMode>(5),
       status::kBadMonitoringModeInvalid},
      {"display name", "A", attr::kDisplayName, {}, MonitoringMode::kReporting, status::kGood},
  };
  for (const auto& c : cases) {
    auto res = Monitor(sub, c.node, 1, true, c.filter, c.mode, c.attribute);
    EXPECT_EQ(StatusCodeName(res.statusCode), StatusCodeName(c.want)) << c.what;
    EXPECT_EQ(res.monitoredItemId != 0, c.want == status::kGood) << c.what;
  }

  CreateMonitoredItemsRequest req;
  req.subscriptionId = sub;
  req.itemsToCreate.resize(1);
  req.itemsToCreate[0].itemToMonitor.nodeId = Node("A");
  auto other = subs.CreateItems("ns=1;i=9", req);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), status::kBadSubscriptionIdInvalid);
  req.timestampsToReturn = static_cast<TimestampsToReturn>(9);
  auto ts = subs.CreateItems(kSession, req);
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error(), status::kBadTimestampsToReturnInvalid);
  req = {};
  req.subscriptionId = sub;
  auto empty = subs.CreateItems(kSession, req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), status::kBadNothingToDo);
}

TEST_F(SubscriptionTest, MonitoringModes) {
  std::uint32_t sub = Subscribe(3, 30);
  auto item = Monitor(sub, "A", 10, true, {}, MonitoringMode::kSampling);
  Set("A", 1);
  ASSERT_FALSE(Publish());
  Cycles(1);
  // Sampling queues without reporting: only a keep-alive goes out.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].response.notificationMessage->KeepAlive());

  auto mode = [&](MonitoringMode m) {
    auto res = subs.SetMonitoringMode(
        kSession, SetMonitoringModeRequest{{}, sub, m, {item.monitoredItemId, 77}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->results,
              (std::vector<std::uint32_t>{status::kGood, status::kBadMonitoredItemIdInvalid}));
  };
  mode(MonitoringMode::kReporting);
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 2u);
  std::vector<double> seen;
  for (const auto& n : answers[1].response.notificationMessage->dataChanges)
    seen.push_back(AsDouble(n.value));
  EXPECT_EQ(seen, (std::vector<double>{0, 1}));

  // Disabled drops what was queued; back to reporting, the current value comes first.
  Set("A", 2);
  mode(MonitoringMode::kDisabled);
  Set("A", 3);
  mode(MonitoringMode::kReporting);
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_EQ(answers[2].response.notificationMessage->dataChanges.size(), 1u);
  EXPECT_EQ(AsDouble(answers[2].response.notificationMessage->dataChanges[0].value), 3);
}

TEST_F(SubscriptionTest, PublishingDisabledSendsKeepAlivesOnly) {
  std::uint32_t sub = Subscribe(2, 30);
  Monitor(sub, "A");
  auto off = subs.SetPublishingMode(kSession, SetPublishingModeRequest{{}, false, {sub, sub + 5}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->results,
            (std::vector<std::uint32_t>{status::kGood, status::kBadSubscriptionIdInvalid}));
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].response.notificationMessage->KeepAlive());
  ASSERT_TRUE(subs.SetPublishingMode(kSession, SetPublishingModeRequest{{}, true, {sub}}));
  ASSERT_FALSE(Publish());
  Cycles(1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].response.notificationMessage->dataChanges.size(), 1u);
}

TEST_F(SubscriptionTest, QueuedRequestsEnd) {
  std::uint32_t sub = Subscribe(50, 500);
  Cycles(1);  // the first keep-alive is due and waits
  ASSERT_TRUE(Publish());

  // A request waits no longer than its time-out hint.
  ASSERT_FALSE(Publish({}, /*timeoutHint=*/250));
  Cycles(2);
  EXPECT_TRUE(answers.empty());
  Cycles(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fault, status::kBadTimeout);

  // Past the limit of queued requests the oldest is answered.
  answers.clear();
  for (std::size_t i = 0; i <= SubscriptionLimits{}.maxPublishRequests; ++i)
    ASSERT_FALSE(Publish());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fault, status::kBadTooManyPublishRequests);

  // The session's last subscription deleted: nothing left to wait for.
  answers.clear();
  auto del = subs.Delete(kSession, DeleteSubscriptionsRequest{{}, {sub, sub}});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->results,
            (std::vector<std::uint32_t>{status::kGood, status::kBadSubscriptionIdInvalid}));
  ASSERT_EQ(answers.size(), SubscriptionLimits{}.maxPublishRequests);
  EXPECT_EQ(answers[0].fault, status::kBadNoSubscription);

  // A closed session answers its queued requests with the status given.
  answers.clear();
  Subscribe(50, 500);
  ASSERT_FALSE(Publish());
  subs.CloseSession(kSession, status::kBadSessionClosed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fault, status::kBadSessionClosed);
  EXPECT_EQ(subs.Count(), 0u);
}

TEST_F(SubscriptionTest, RevisedParameters) {
  struct Case {
    const char* what;
    double interval;
    std::uint32_t lifetime;
    std::uint32_t keepAlive;
    double wantInterval;
    std::uint32_t wantLifetime;
    std::uint32_t wantKeepAlive;
  };
  const Case cases[] = {
      {"as asked", 500, 30, 10, 500, 30, 10},
      {"too fast", 0, 30, 10, 50, 30, 10},
      {"not a number", std::nan(""), 30, 10, 50, 30, 10},
      {"no keep-alive count", 100, 0, 0, 100, 30, 10},
      {"lifetime below three keep-alives", 100, 5, 4, 100, 12, 4},
      {"too slow", 1e12, 30, 10, 3600 * 1000, 30, 10},
  };
  for (const auto& c : cases) {
    CreateSubscriptionRequest req;
    req.requestedPublishingInterval = c.interval;
    req.requestedLifetimeCount = c.lifetime;
    req.requestedMaxKeepAliveCount = c.keepAlive;
    auto resp = subs.Create(kSession, req);
    ASSERT_TRUE(resp) << c.what;
    EXPECT_EQ(resp->revisedPublishingInterval, c.wantInterval) << c.what;
    EXPECT_EQ(resp->revisedLifetimeCount, c.wantLifetime) << c.what;
    EXPECT_EQ(resp->revisedMaxKeepAliveCount, c.wantKeepAlive) << c.what;
    ModifySubscriptionRequest mod;
    mod.subscriptionId = resp->subscriptionId;
    mod.requestedPublishingInterval = 1000;
    mod.requestedMaxKeepAliveCount = 2;
    auto modified = subs.Modify(kSession, mod);
    ASSERT_TRUE(modified) << c.what;
    EXPECT_EQ(modified->revisedPublishingInterval, 1000) << c.what;
    EXPECT_EQ(modified->revisedLifetimeCount, 6u) << c.what;
  }
  ModifySubscriptionRequest unknown;
  unknown.subscriptionId = 999;
  auto refused = subs.Modify(kSession, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), status::kBadSubscriptionIdInvalid);
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
