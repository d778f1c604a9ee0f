#include "routing/delivery.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "adapter/records.hpp"
#include "routing/connecting.hpp"
#include "routing/delivery_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::routing::deliverytest {
namespace {

using base::Time;
using ::testing::ElementsAre;

TEST_F(DeliveryTest, BackoffDoublesToThirtySecondsAndDropsWithoutDiskBuffer) {
  rec_->always = "connection refused";
  auto d = Make();
  for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));
  clock_.RunTo(base::seconds(100));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(8));
  ASSERT_TRUE(clock_.WaitParked());  // the eighth failure is counted
  EXPECT_THAT(rec_->Attempts(), ElementsAre(0, 1, 3, 7, 15, 31, 61, 91));
  auto s = d->Stats();
  EXPECT_EQ(s.failed, 8u);
  EXPECT_EQ(s.dropped, 8u);  // each failed message is lost without a disk buffer
  EXPECT_EQ(s.sent, 0u);
  EXPECT_EQ(s.lastError, "connection refused");
  d->Stop();
  EXPECT_EQ(d->Stats().dropped, 10u);  // the two still waiting in memory at stop
  // The failure once per text; what was lost once a burst is over, at most once every 30 s, and
  // the rest at stop.
  EXPECT_THAT(
      logs_.Lines(),
      ElementsAre("warning destination out: delivery failed: connection refused",
                  "warning destination out: 1 message dropped: sending failed and "
                  "store-and-forward is off",
                  "warning destination out: 4 messages dropped: sending failed and "
                  "store-and-forward is off",
                  "warning destination out: 1 message dropped: sending failed and "
                  "store-and-forward is off",
                  "warning destination out: 1 message dropped: sending failed and "
                  "store-and-forward is off",
                  "warning destination out: 1 message dropped: sending failed and "
                  "store-and-forward is off",
                  "warning destination out: 2 messages dropped: the destination stopped before "
                  "they were sent"));
  EXPECT_EQ(rec_->starts, 1);
  EXPECT_EQ(rec_->closes, 1);
}

TEST_F(DeliveryTest, BackoffEndsEarlyWhenTheDestinationReportsConnected) {
  rec_->always = "down";
  rec_->connectedFrom = 15.7;  // 700 ms into the 16 s back-off after the fifth attempt
  auto d = Make();
  for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));
  clock_.RunTo(base::seconds(100));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(7));
  auto a = rec_->Attempts();
  EXPECT_THAT(std::vector<double>(a.begin(), a.begin() + 6), ElementsAre(0, 1, 3, 7, 15, 16));
  // A reported connection is not taken before the second slice of a wait.
  EXPECT_EQ(a[6], 17);
}

TEST_F(DeliveryTest, FailuresAreLoggedAndHookedOncePerText) {
  rec_->outcomes = {"a", "a", "b", "", "b"};
  auto d = Make();
  std::vector<std::string> hooked;
  std::mutex mu;
  d->OnFailure([&](std::string_view name, const base::Error& err) {
    std::lock_guard lock(mu);
    hooked.push_back(std::string(name) + ": " + err.Message());
  });
  for (int i = 0; i < 5; ++i) d->Enqueue(Msg(i));
  clock_.RunTo(base::seconds(100));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(5));
  ASSERT_TRUE(clock_.WaitParked());  // the last failure is counted and logged
  d->Stop();
  // Each failed message is lost too (no disk buffer): told once its burst is over, then at most
  // every 30 s, the rest at stop.
  EXPECT_THAT(logs_.Lines(),
              ElementsAre("warning destination out: delivery failed: a",
                          "warning destination out: 1 message dropped: sending failed and "
                          "store-and-forward is off",
                          "warning destination out: delivery failed: b",
                          "warning destination out: delivery failed: b",
                          "warning destination out: 3 messages dropped: sending failed and "
                          "store-and-forward is off"));
  EXPECT_THAT(hooked, ElementsAre("out: a", "out: b", "out: b"));
  auto s = d->Stats();
  EXPECT_EQ(s.failed, 4u);
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.lastError, "b");
  EXPECT_THAT(Numbers(rec_->Sent()), ElementsAre(3));
}

// A batch joins its members' bytes as they stand; a text member goes in as a JSON string.
TEST_F(DeliveryTest, BatchKeepsMemberBytesAndQuotesText) {
  auto d = Make(std::make_unique<BatchingDestination>(
      rec_, clock_, BatchSettings{.size = 3, .wait = base::milliseconds(200)}));
  const std::vector<std::pair<std::string, std::string>> members = {
      {R"({"a":1,"a":2})", "application/json"},
      {R"(Temp "3")", "text/plain"},
      {"1e-400", "application/json"},
  };
  for (const auto& [payload, type] : members) {
    adapter::Message m = Msg(1);
    m.payload = payload;
    m.contentType = type;
    d->Enqueue(std::move(m));
  }
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(1));
  auto sent = rec_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, R"([{"a":1,"a":2},"Temp \"3\"",1e-400])");
  EXPECT_EQ(sent[0].contentType, "application/json");
}

TEST_F(DeliveryTest, BatchesOfTenTenAndFive) {
  auto d = Make(std::make_unique<BatchingDestination>(
      rec_, clock_, BatchSettings{.size = 10, .wait = base::milliseconds(200)}));
  for (int i = 0; i < 25; ++i) d->Enqueue(Msg(i));
  clock_.RunTo(base::seconds(10));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(3));
  auto sent = rec_->Sent();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& m : sent) {
    ASSERT_TRUE(base::Json::parse(m.payload).is_array());
    sizes.push_back(base::Json::parse(m.payload).size());
    EXPECT_EQ(m.topic, "");
    EXPECT_TRUE(m.meta.empty());
    EXPECT_EQ(m.contentType, "application/json");
  }
  EXPECT_THAT(sizes, ElementsAre(10, 10, 5));
  // Messages, as dropped counts them, not requests.
  EXPECT_TRUE(testing::WaitUntil([&] { return d->Stats().sent == 25u; })) << d->Stats().sent;
  EXPECT_EQ(sent[1].routeId, "r10");
  EXPECT_EQ(sent[1].time, Msg(10).time);
  EXPECT_EQ(sent[2].payload, R"([{"n":20},{"n":21},{"n":22},{"n":23},{"n":24}])");
  EXPECT_THAT(rec_->Attempts(), ElementsAre(0, 0, 0.2));  // the last after the batch wait
}

TEST_F(DeliveryTest, ALoneMessageIsSentUnchangedAfterTheBatchWait) {
  auto d = Make(std::make_unique<BatchingDestination>(
      rec_, clock_, BatchSettings{.size = 10, .wait = base::milliseconds(200)}));
  d->Enqueue(Msg(7));
  clock_.RunTo(base::seconds(10));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(1));
  EXPECT_THAT(rec_->Sent(), ElementsAre(Msg(7)));
  EXPECT_THAT(rec_->Attempts(), ElementsAre(0.2));
}

TEST_F(DeliveryTest, FailedBatchWithoutDiskBufferCountsEveryMessage) {
  rec_->always = "down";
  auto d = Make(std::make_unique<BatchingDestination>(
      rec_, clock_, BatchSettings{.size = 10, .wait = base::milliseconds(200)}));
  for (int i = 0; i < 25; ++i) d->Enqueue(Msg(i));
  clock_.RunTo(base::seconds(4));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(3));
  ASSERT_TRUE(clock_.WaitParked());
  auto s = d->Stats();
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.dropped, 25u);
}

// The disk buffer while the destination is down and when it returns.
TEST_F(DeliveryTest, DiskBufferKeepsOrderAndReplaysAtItsRate) {
  struct Case {
    int replayPerSec;
    double interval;
  } cases[] = {{2, 0.5}, {0, 0.02}, {-3, 0.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replayPerSec);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    StepClock& clock = clock_;
    clock.Set(base::Duration::zero());
    clock.RunTo(base::Duration::zero());
    rec_->outcomes = {"down"};
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue(), "drop-oldest",
                  c.replayPerSec);
    for (int i = 0; i < 5; ++i) d->Enqueue(Msg(i));
    base::CancelSource run;
    d->Start(run.Get());
    // The failed message and everything waiting in memory go to disk, in order.
    ASSERT_TRUE(clock_.WaitParked());
    auto s = d->Stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_TRUE(s.buffering);
    EXPECT_EQ(s.buffer.records, 5);
    // New messages go behind them while the disk holds records.
    d->Enqueue(Msg(5));
    EXPECT_EQ(d->Pending(), 0u);
    EXPECT_EQ(d->Stats().buffer.records, 6);

    clock_.RunTo(base::seconds(100));
    ASSERT_TRUE(WaitAttempts(7));
    EXPECT_THAT(Numbers(rec_->Sent()), ElementsAre(0, 1, 2, 3, 4, 5));
    auto a = rec_->Attempts();
    EXPECT_EQ(a[1], 1);  // after the first back-off
    for (std::size_t i = 2; i < a.size(); ++i) EXPECT_NEAR(a[i] - a[i - 1], c.interval, 1e-9);
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().replayed == 6; }));

    // Once the disk is empty, messages flow through memory again.
    ASSERT_TRUE(testing::WaitUntil([&] { return !d->Stats().buffering; }));
    d->Enqueue(Msg(6));
    ASSERT_TRUE(WaitAttempts(8));
    s = d->Stats();
    EXPECT_EQ(s.replayed, 6u);
    EXPECT_EQ(s.sent, 7u);
    EXPECT_EQ(s.lastError, "");
    d->Stop();
  }
}

// A message that arrives while a failed send is on its way to disk, with older ones still in
// memory, goes to disk behind those older ones.
TEST_F(DeliveryTest, MessageArrivingAtTheStartOfAnOutageKeepsItsPlace) {
  rec_->outcomes = {"down"};
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue(), "drop-oldest");
  for (int i = 0; i < 3; ++i) d->Enqueue(Msg(i));
  std::jthread producer;
  std::mutex mu;
  std::condition_variable cv;
  bool calling = false;
  bool done = false;
  d->BeforeSpillForTest([&] {
    // The failed message is on disk, 1 and 2 still wait in memory: a producer hands over 3 now.
    producer = std::jthread([&] {
      {
        std::lock_guard lock(mu);
        calling = true;
      }
      cv.notify_all();
      d->Enqueue(Msg(3));
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calling; });
    // The producer either finishes (it did not wait for the move to disk) or is held back.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; });
  });
  d->Start(run_.Get());
  ASSERT_TRUE(clock_.WaitParked());  // in the back-off after the failure
  producer.join();
  EXPECT_EQ(d->Stats().buffer.records, 4);
  clock_.RunTo(base::seconds(100));
  ASSERT_TRUE(WaitAttempts(5));
  EXPECT_THAT(Numbers(rec_->Sent()), ElementsAre(0, 1, 2, 3));
  d->Stop();
}

// Replays keep to their rate when a send takes time: sends start every interval, and one that
// runs past its slot is followed at once, without a burst to catch up.
TEST_F(DeliveryTest, ReplayKeepsItsRateWhenSendsTakeTime) {
  struct Case {
    double sendTakes;
    std::vector<double> starts;
  } cases[] = {{0.2, {1, 1.5, 2, 2.5}}, {0.7, {1, 1.7, 2.4, 3.1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendTakes);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    rec_->sendTakes = c.sendTakes;
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());
    auto q = OpenQueue();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(i)), clock_.Now()));
    }
    clock_.Set(base::seconds(1));
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q), "drop-oldest", 2);
    clock_.RunTo(base::seconds(100));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(WaitAttempts(4));
    auto a = rec_->Attempts();
    ASSERT_EQ(a.size(), c.starts.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], c.starts[i], 1e-6) << i;
    d->Stop();
  }
}

TEST_F(DeliveryTest, StoredRecordThatIsNotAMessageIsSkipped) {
  auto q = OpenQueue();
  ASSERT_TRUE(q->Push("not a message", clock_.Now()));
  ASSERT_TRUE(q->Push(R"({"routeId":7})", clock_.Now()));
  ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(1)), clock_.Now()));
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q));
  clock_.RunTo(base::seconds(10));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitAttempts(1));
  EXPECT_THAT(rec_->Sent(), ElementsAre(Msg(1)));
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
  auto s = d->Stats();
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.replayed, 1u);
}

// A stop while the destination hangs: with a disk buffer nothing that reached the worker is lost;
// without one, every lost message is counted. The cut-short send is not a delivery failure.
TEST_F(DeliveryTest, StopWhileTheDestinationHangs) {
  for (bool withDisk : {true, false}) {
    SCOPED_TRACE(withDisk ? "disk buffer" : "no disk buffer");
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    rec_->hang = true;
    auto d =
        Make(std::make_unique<FakeDestination>(rec_, clock_), withDisk ? OpenQueue() : nullptr);
    base::CancelSource run;
    d->Start(run.Get());
    d->Enqueue(Msg(0));
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(rec_->mu);
      return rec_->inSend;
    }));
    for (int i = 1; i < 5; ++i) d->Enqueue(Msg(i));
    d->Stop();
    auto s = d->Stats();
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.dropped, withDisk ? 0u : 5u);
    EXPECT_EQ(rec_->closes, 1);
    if (withDisk) {
      EXPECT_TRUE(logs_.Lines().empty());
    } else {
      EXPECT_THAT(logs_.Lines(), ElementsAre("warning destination out: 5 messages dropped: the "
                                             "destination stopped before they were sent"));
    }
    logs_.lines.clear();
    if (withDisk) {
      auto q = OpenQueue();
      std::vector<adapter::Message> stored;
      while (auto r = q->Peek()) {
        adapter::Message m;
        ASSERT_TRUE(adapter::ReadMessageRecord(r->data, "record", m));
        stored.push_back(m);
        q->Ack();
      }
      EXPECT_THAT(Numbers(stored), ElementsAre(0, 1, 2, 3, 4));
      EXPECT_EQ(stored[0], Msg(0));
    }
  }
}

TEST_F(DeliveryTest, MemoryQueueHoldsTwoThousand) {
  auto d = Make();
  for (int i = 0; i < 2001; ++i) d->Enqueue(Msg(i));
  EXPECT_EQ(d->Pending(), 2000u);
  EXPECT_EQ(d->Stats().dropped, 1u);
  d->Stop();  // never started: what waits in memory is lost without a disk buffer
  EXPECT_EQ(d->Stats().dropped, 2001u);
  EXPECT_EQ(rec_->closes, 1);
  EXPECT_EQ(rec_->starts, 0);
}

// A burst that outgrows the memory queue without a disk buffer: the loss is counted at once, and
// logged with its count and cause once the burst is over; the stats say when and why.
TEST_F(DeliveryTest, DropsAreLoggedOnceABurstIsOverWithTheirCountAndCause) {
  rec_->holdFirst = true;
  auto d = Make();
  d->Start(run_.Get());
  d->Enqueue(Msg(0));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(rec_->mu);
    return rec_->inSend;
  }));
  constexpr int kBurst = static_cast<int>(kMemoryQueueSize) + 47;
  for (int i = 1; i <= kBurst; ++i) d->Enqueue(Msg(i));  // the last 47 find no room
  auto s = d->Stats();
  EXPECT_EQ(s.dropped, 47u);
  EXPECT_EQ(s.lastDropAt, clock_.Start());
  EXPECT_EQ(s.dropReason, "the memory queue is full and store-and-forward is off");
  auto j = ToJson(s);
  EXPECT_EQ(j.at("dropReason"), s.dropReason);
  EXPECT_EQ(j.at("lastDropAt"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(logs_.Lines().empty());

  clock_.RunTo(base::seconds(5));
  {
    std::lock_guard lock(rec_->mu);
    rec_->release = true;
  }
  rec_->released.notify_all();
  const std::string line =
      "warning destination out: 47 messages dropped: the memory queue is full and "
      "store-and-forward is off";
  ASSERT_TRUE(testing::WaitUntil([&] { return logs_.Lines().size() == 1; }));
  EXPECT_THAT(logs_.Lines(), ElementsAre(line));
  EXPECT_EQ(rec_->Sent().size(), kMemoryQueueSize + 1);
  d->Stop();
  EXPECT_THAT(logs_.Lines(), ElementsAre(line));  // nothing more was lost
  EXPECT_EQ(d->Stats().dropped, 47u);
}

// The memory queue has room for a design's start-up burst on top of its usual 2000, up to its
// bound.
TEST_F(DeliveryTest, MemoryQueueHoldsTheStartUpBurst) {
  EXPECT_EQ(MemoryQueueSizeFor(0), kMemoryQueueSize);
  EXPECT_EQ(MemoryQueueSizeFor(20000), 22000u);
  EXPECT_EQ(MemoryQueueSizeFor(kMaxMemoryQueueSize), kMaxMemoryQueueSize);
  auto d =
      std::make_unique<Delivery>("out", std::make_unique<FakeDestination>(rec_, clock_), nullptr,
                                 "", 0, logs_.Fn(), clock_, MemoryQueueSizeFor(20000));
  for (int i = 0; i < 20000; ++i) d->Enqueue(Msg(i));
  EXPECT_EQ(d->Pending(), 20000u);
  EXPECT_EQ(d->Stats().dropped, 0u);
  d->Start(run_.Get());
  // 20000 sends take seconds in an instrumented build on a busy machine.
  ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == 20000; },
                                 std::chrono::milliseconds(60000)));
  EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 20000));
}

TEST_F(DeliveryTest, FullMemoryQueueMovesToDiskOldestFirst) {
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue());
  for (int i = 0; i < 2000; ++i) d->Enqueue(Msg(i));
  EXPECT_EQ(d->Pending(), 2000u);
  EXPECT_EQ(d->Stats().buffer.records, 0);
  d->Enqueue(Msg(2000));  // the memory queue overflows: all of it goes to disk, then this one
  EXPECT_EQ(d->Pending(), 0u);
  EXPECT_EQ(d->Stats().buffer.records, 2001);
  d->Enqueue(Msg(2001));  // the disk holds records: behind them
  EXPECT_EQ(d->Pending(), 0u);
  d->Stop();
  EXPECT_EQ(d->Stats().dropped, 0u);
  EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(0, 2002));
}

// A burst past the memory queue while a message is being sent: the message in flight is stored
// ahead of the memory queue, so whether its send succeeds or fails, every message arrives once
// and in order.
TEST_F(DeliveryTest, BurstPastTheMemoryQueueArrivesInOrder) {
  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the send in flight fails" : "the send in flight succeeds");
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    rec_->holdFirst = true;
    if (firstFails) rec_->outcomes = {"down"};
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue());
    base::CancelSource run;
    d->Enqueue(Msg(0));
    d->Start(run.Get());
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(rec_->mu);
      return rec_->inSend;
    }));
    constexpr int kBurst = 2600;
    for (int i = 1; i < kBurst; ++i) d->Enqueue(Msg(i));
    EXPECT_EQ(d->Stats().buffer.records, kBurst);  // the one in flight included
    {
      std::lock_guard lock(rec_->mu);
      rec_->release = true;
    }
    rec_->released.notify_all();
    clock_.RunTo(base::seconds(200));
    // The replay reads, sends and acknowledges 2600 records one by one, which takes seconds in
    // an instrumented build on a busy machine: the wait allows for that, not for a slow worker.
    constexpr std::chrono::milliseconds kReplayAllowance{60000};
    ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() >= kBurst; }, kReplayAllowance));
    ASSERT_TRUE(
        testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }, kReplayAllowance));
    EXPECT_EQ(Numbers(rec_->Sent()), Range(0, kBurst));
    auto s = d->Stats();
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.failed, firstFails ? 1u : 0u);
    d->Stop();
  }
}

// A stop while a message stored ahead by an overflow is being sent, and the send succeeds: its
// stored copy goes with it, so the next start does not send it a second time.
TEST_F(DeliveryTest, StopAfterASuccessfulSendInFlightLeavesNoStoredCopy) {
  rec_->holdFirst = true;
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue());
  base::CancelSource run;
  d->Enqueue(Msg(0));
  d->Start(run.Get());
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(rec_->mu);
    return rec_->inSend;
  }));
  constexpr int kBurst = static_cast<int>(kMemoryQueueSize) + 2;
  for (int i = 1; i < kBurst; ++i) d->Enqueue(Msg(i));  // overflows: 0 is stored ahead
  run.Cancel();
  {
    std::lock_guard lock(rec_->mu);
    rec_->release = true;
  }
  rec_->released.notify_all();
  d->Stop();
  EXPECT_THAT(Numbers(rec_->Sent()), ElementsAre(0));
  EXPECT_EQ(d->Stats().dropped, 0u);
  EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(1, kBurst));
}

// A destination making its first connection: the worker waits for the attempt to end (at most
// the destination's connect time-out) before its first send, so a slow connection fails nothing.
TEST_F(DeliveryTest, FirstSendWaitsForTheFirstConnectionAttempt) {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double connectAt;
    bool attemptFails;
    bool withDisk;
    double firstAttempt;
    std::uint64_t failed;
  } cases[] = {
      {"slow connection, disk buffer", 3, false, true, 3, 0},
      {"slow connection, no disk buffer", 3, false, false, 3, 0},
      {"failed attempt", 2, true, true, 2, 1},
      {"attempt longer than the time-out", kNever, false, true, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    logs_.lines.clear();
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());
    auto d = Make(std::make_unique<ConnectingDestination>(rec_, clock_, c.connectAt, c.attemptFails,
                                                          base::seconds(8)),
                  c.withDisk ? OpenQueue() : nullptr);
    for (int i = 0; i < 5; ++i) d->Enqueue(Msg(i));
    base::CancelSource run;
    d->Start(run.Get());
    // Half a second past the first attempt: a failed one is not tried again before the horizon.
    clock_.RunTo(std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(c.firstAttempt + 0.5)));
    ASSERT_TRUE(WaitAttempts(1));
    EXPECT_DOUBLE_EQ(rec_->Attempts().front(), c.firstAttempt);
    if (c.failed == 0) {
      ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == 5; }));
      EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 5));
      EXPECT_TRUE(logs_.Lines().empty());
    } else {
      ASSERT_TRUE(clock_.WaitParked());  // in the back-off after the failure
    }
    auto s = d->Stats();
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.dropped, 0u);
    d->Stop();
  }
}

// After an outage, messages keep arriving faster than the replay rate: each arrival lets one
// stored record go, so the backlog still shrinks by the replay rate and the disk empties.
TEST_F(DeliveryTest, BacklogDrainsWhileArrivalsOutpaceTheReplayRate) {
  rec_->outcomes = {"down"};
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue(), "drop-oldest", 2);
  constexpr int kBacklog = 20;
  for (int i = 0; i < kBacklog; ++i) d->Enqueue(Msg(i));
  // From 1 s on, 5 messages a second arrive until 30 s (as the clock moves): tick k at k / 5 s.
  int next = kBacklog;
  int tick = 5;
  std::optional<double> drainedAt;
  clock_.OnMove([&](Time now) {
    const double t = clock_.Seconds(now);
    while (tick / 5.0 <= t && tick < 150) {
      d->Enqueue(Msg(next++));
      ++tick;
    }
    if (!drainedAt && t > 1 && d->Stats().buffer.records == 0) drainedAt = t;
  });
  base::CancelSource run;
  d->Start(run.Get());
  ASSERT_TRUE(clock_.WaitParked());  // the first send failed: everything is on disk
  EXPECT_EQ(d->Stats().buffer.records, kBacklog);
  clock_.RunTo(base::seconds(60));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == kBacklog + 145u; }));
  ASSERT_TRUE(clock_.WaitParked());
  EXPECT_EQ(Numbers(rec_->Sent()), Range(0, kBacklog + 145));
  // 20 stored at 1 s, shrinking by 2 a second while arrivals go on: empty after about 10 s.
  ASSERT_TRUE(drainedAt.has_value());
  EXPECT_LT(*drainedAt, 13);
  // The destination never gets more than the arrivals plus the replay rate: 7 in any second.
  auto a = rec_->Attempts();
  for (std::size_t i = 0; i + 8 < a.size(); ++i) EXPECT_GE(a[i + 8] - a[i], 1.0) << i;
  d->Stop();
}

// An exception that escapes the destination ends the worker's task and is reported, not fatal;
// the message it was sending and what came after are kept on disk.
TEST_F(DeliveryTest, AnErrorEscapingTheDestinationIsReported) {
  class ThrowingDestination : public FakeDestination {
   public:
    using FakeDestination::FakeDestination;
    base::Status Send(const base::Context&, const adapter::Message&) override {
      throw std::runtime_error("boom");
    }
  };
  auto d = Make(std::make_unique<ThrowingDestination>(rec_, clock_), OpenQueue());
  d->Enqueue(Msg(0));
  d->Start(run_.Get());
  ASSERT_TRUE(testing::WaitUntil([&] { return !logs_.Lines().empty(); }));
  EXPECT_THAT(logs_.Lines(),
              ElementsAre("error destination out delivery: stopped by an error: boom"));
  d->Enqueue(Msg(1));
  d->Stop();
  EXPECT_EQ(d->Stats().dropped, 0u);
  EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(0, 2));
}

TEST_F(DeliveryTest, ServedValuesAreCountedAndStampedEverySixtyFourth) {
  auto d = Make(std::make_unique<FakeTagServer>(rec_, clock_));
  d->Start(run_.Get());
  EXPECT_EQ(rec_->starts, 1);
  d->Served();
  EXPECT_EQ(d->Stats().lastSentAt, clock_.Start());
  clock_.Set(base::seconds(5));
  for (int i = 2; i <= 64; ++i) d->Served();
  EXPECT_EQ(d->Stats().lastSentAt, clock_.Start());
  d->Served();  // the 65th
  auto s = d->Stats();
  EXPECT_EQ(s.sent, 65u);
  EXPECT_EQ(s.lastSentAt, clock_.Start().Add(base::seconds(5)));
  d->Stop();
  EXPECT_EQ(rec_->closes, 1);
  EXPECT_TRUE(rec_->Attempts().empty());
}

TEST_F(DeliveryTest, StatsForm) {
  auto d = Make();
  EXPECT_EQ(base::WriteJson(ToJson(d->Stats())),
            R"({"sent":0,"failed":0,"dropped":0,"replayed":0,"lastSentAt":"0001-01-01T00:00:00Z",)"
            R"("buffering":false,"buffer":{"records":0,"bytes":0,"dropped":0,"expired":0,)"
            R"("rejected":0,"overflowed":false,"oldestMs":0},"bufferAlarm":false})");
  DeliveryStats s;
  s.lastError = "x";
  s.lastSentAt = Time::FromUnix(1'767'225'600, 500'000'000);
  auto j = ToJson(s);
  EXPECT_EQ(j.at("lastError"), "x");
  EXPECT_EQ(j.at("lastSentAt"), "2026-01-01T00:00:00.5Z");
}

}  // namespace
}  // namespace tarveloquin::routing::deliverytest
