// The worker over a destination that takes runs of messages and may deliver only part of one: the
// undelivered tail keeps its place and nothing delivered is sent or counted twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <span>

#include "routing/delivery.hpp"
#include "routing/delivery_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::routing::deliverytest {
namespace {

using ::testing::ElementsAre;

// What one SendRun call does with the run it is given.
struct RunStep {
  std::size_t deliver = std::numeric_limits<std::size_t>::max();  // capped at the run's length
  std::string error;              // returned with the count; empty: no error
  bool holdUntilStop = false;     // after delivering, waits for the worker's stop
  bool holdUntilRelease = false;  // before delivering, waits for `release` of the record
};

// A destination that takes whole runs: each call follows the next step of its script (when the
// script is used up it delivers every run whole). Delivered messages land in the record's `sent`,
// the lengths of the runs it was given in `runs`. A lone message (a replay the pace lets go by
// itself) comes through Send.
class RunDestination : public FakeDestination {
 public:
  RunDestination(std::shared_ptr<Record> rec, StepClock& clock, std::deque<RunStep> script)
      : FakeDestination(rec, clock), rec_(std::move(rec)), script_(std::move(script)) {}

  adapter::RunResult SendRun(const base::Context& ctx,
                             std::span<const adapter::Message> messages) override {
    std::unique_lock lock(rec_->mu);
    runs_.push_back(messages.size());
    RunStep step;
    if (!script_.empty()) {
      step = script_.front();
      script_.pop_front();
    }
    if (step.holdUntilRelease) {
      rec_->inSend = true;
      rec_->released.wait(lock, [&] { return rec_->release; });
    }
    const std::size_t n = std::min(step.deliver, messages.size());
    for (std::size_t i = 0; i < n; ++i) rec_->sent.push_back(messages[i]);
    adapter::RunResult result{.delivered = n};
    if (!step.error.empty()) result.status = base::Fail(step.error);
    if (step.holdUntilStop) {
      rec_->inSend = true;
      std::condition_variable_any stopped;
      stopped.wait(lock, ctx.Token(), [] { return false; });
    }
    return result;
  }

  std::vector<std::size_t> Runs() {
    std::lock_guard lock(rec_->mu);
    return runs_;
  }

 private:
  std::shared_ptr<Record> rec_;
  std::deque<RunStep> script_;
  std::vector<std::size_t> runs_;  // guarded by rec_->mu
};

class DeliveryRunTest : public DeliveryTest {
 protected:
  // A worker over a RunDestination; `dest` is left pointing at it (the worker owns it).
  std::unique_ptr<Delivery> MakeRun(std::deque<RunStep> script, bool disk, RunDestination*& dest) {
    auto owned = std::make_unique<RunDestination>(rec_, clock_, std::move(script));
    dest = owned.get();
    return Make(std::move(owned), disk ? OpenQueue() : nullptr);
  }
  // A fresh start for the next case of a table: an empty disk buffer folder, a new record, the
  // clock back at its start and held there.
  void NextCase() {
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());
  }
  bool WaitInSend() {
    return testing::WaitUntil([&] {
      std::lock_guard lock(rec_->mu);
      return rec_->inSend;
    });
  }
};

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A run that fails part way: with a disk buffer the undelivered tail goes to disk ahead of what
// arrives later and is replayed in order; without one the failing message is lost and the rest of
// the run goes first on the retry. A destination that reports fewer messages without an error
// is taken as failing.
TEST_F(DeliveryRunTest, TheUndeliveredTailOfARunKeepsItsPlace) {
  struct Case {
    std::string name;
    bool disk;
    RunStep first;
    std::vector<int> arrived;
    std::vector<std::size_t> runs;  // lengths of the runs handed over (replays come one by one)
    std::uint64_t sent, dropped;
    std::string logged;
    std::size_t pendingInBackoff;  // the tail kept in memory for the retry
  };
  const std::vector<Case> cases = {
      {"disk, 4 of 10 then down",
       true,
       {.deliver = 4, .error = "down"},
       Range(0, 12),
       {10},
       12,
       0,
       "delivery failed: down",
       0},
      {"disk, none of 10",
       true,
       {.deliver = 0, .error = "down"},
       Range(0, 12),
       {10},
       12,
       0,
       "delivery failed: down",
       0},
      {"disk, 4 of 10 and no reason",
       true,
       {.deliver = 4},
       Range(0, 12),
       {10},
       12,
       0,
       "delivery failed: the destination sent 4 of 10 messages and gave no reason",
       0},
      {"no disk, 4 of 10 then down",
       false,
       {.deliver = 4, .error = "down"},
       Concat(Range(0, 4), Range(5, 12)),
       {10, 7},
       11,
       1,
       "delivery failed: down",
       5},
      {"no disk, the last of 10 fails",
       false,
       {.deliver = 9, .error = "down"},
       Concat(Range(0, 9), Range(10, 12)),
       {10, 2},
       11,
       1,
       "delivery failed: down",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    Logs logs;
    RunDestination* dest = nullptr;
    auto owned = std::make_unique<RunDestination>(rec_, clock_, std::deque<RunStep>{c.first});
    dest = owned.get();
    auto d = std::make_unique<Delivery>("out", std::move(owned), c.disk ? OpenQueue() : nullptr, "",
                                        0, logs.Fn(), clock_);
    for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));  // one run
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());  // the retry waits for the test
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(clock_.WaitParked());  // backing off after the failure
    EXPECT_EQ(d->Pending(), c.pendingInBackoff);
    // Arrivals during the back-off go behind the tail.
    d->Enqueue(Msg(10));
    d->Enqueue(Msg(11));
    clock_.RunTo(base::seconds(60));
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().sent == c.sent; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
    EXPECT_EQ(Numbers(rec_->Sent()), c.arrived);
    auto s = d->Stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.dropped, c.dropped);
    EXPECT_EQ(dest->Runs(), c.runs);
    if (c.dropped == 0) {
      EXPECT_THAT(logs.Lines(), ElementsAre("warning destination out: " + c.logged));
    } else {
      // The lost message is told once the burst is over.
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("warning destination out: " + c.logged,
                              "warning destination out: " + routing::MessagesText(c.dropped) +
                                  " dropped: sending failed and store-and-forward is off"));
    }
    d->Stop();
    EXPECT_THAT(StoredNumbers(dir_.Path() / "buffer"), ElementsAre());
  }
}

// A stop while a run is on its way: what the destination delivered counts, the rest is kept on
// disk ahead of what waited in memory (or counted lost without a disk buffer), and the stop is
// not a failure.
TEST_F(DeliveryRunTest, StopDuringARunKeepsItsUndeliveredTail) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk buffer" : "no disk buffer");
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    RunDestination* dest = nullptr;
    auto d =
        MakeRun({{.deliver = 3, .error = "context canceled", .holdUntilStop = true}}, disk, dest);
    for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(WaitInSend());
    for (int i = 10; i < 15; ++i) d->Enqueue(Msg(i));
    EXPECT_EQ(d->Pending(), 15u);  // the run on its way counts as waiting
    d->Stop();
    EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 3));
    auto s = d->Stats();
    EXPECT_EQ(s.sent, 3u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.dropped, disk ? 0u : 12u);
    if (disk) {
      EXPECT_TRUE(logs_.Lines().empty());
    } else {
      EXPECT_THAT(logs_.Lines(), ElementsAre("warning destination out: 12 messages dropped: the "
                                             "destination stopped before they were sent"));
    }
    logs_.lines.clear();
    if (disk) {
      EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(3, 15));
    }
  }
}

// A RunDestination that asks for a gather of 2 ms and notes the clock at each run it is given.
class GatheringRuns final : public RunDestination, public Gathering {
 public:
  GatheringRuns(std::shared_ptr<Record> rec, StepClock& clock, std::deque<RunStep> script)
      : RunDestination(std::move(rec), clock, std::move(script)), clock_(clock) {}
  adapter::RunResult SendRun(const base::Context& ctx,
                             std::span<const adapter::Message> messages) override {
    at_.push_back(clock_.Seconds(clock_.Now()));  // only the worker's task sends
    return RunDestination::SendRun(ctx, messages);
  }
  base::Duration GatherFor() override { return base::milliseconds(2); }
  std::vector<double> At() { return at_; }

 private:
  StepClock& clock_;
  std::vector<double> at_;
};

// A destination that keeps runs on their way at once asks for the rest of a burst: the run that
// follows an idle spell waits the gather time and takes along what arrived meanwhile, in order;
// one taken while the worker was busy (what arrived during a send) goes at once.
TEST_F(DeliveryRunTest, ARunAfterAnIdleSpellGathersTheRestOfItsBurst) {
  auto owned = std::make_unique<GatheringRuns>(rec_, clock_,
                                               std::deque<RunStep>{{.holdUntilRelease = true}});
  GatheringRuns* dest = owned.get();
  auto d = Make(std::move(owned), nullptr);
  Delivery* worker = d.get();
  bool burst = true;  // the rest of the burst arrives during the first sleep that ends by time
  clock_.OnMove([&](base::Time) {
    if (std::exchange(burst, false)) {
      for (int i = 1; i < 5; ++i) worker->Enqueue(Msg(i));
    }
  });
  d->Enqueue(Msg(0));
  clock_.RunTo(base::seconds(10));
  d->Start(run_.Get());
  ASSERT_TRUE(WaitInSend());
  for (int i = 5; i < 8; ++i) d->Enqueue(Msg(i));
  {
    std::lock_guard lock(rec_->mu);
    rec_->release = true;
  }
  rec_->released.notify_all();
  ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == 8; }));
  EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 8));
  EXPECT_THAT(dest->Runs(), ElementsAre(5, 3));
  d->Stop();
  EXPECT_THAT(dest->At(), ElementsAre(0.002, 0.002));  // the second run did not wait
}

// A stop while a run waits for the rest of its burst: the gathered message counts as waiting, and
// it and what arrived behind it are kept on disk in order (or counted lost without a disk buffer).
TEST_F(DeliveryRunTest, StopDuringTheGatherKeepsEveryMessage) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "disk buffer" : "no disk buffer");
    NextCase();
    // A run handed over once the worker is stopping goes nowhere, as the MQTT client's does.
    auto d = Make(
        std::make_unique<GatheringRuns>(
            rec_, clock_, std::deque<RunStep>{{.deliver = 0, .error = "the delivery is stopping"}}),
        disk ? OpenQueue() : nullptr);
    d->Enqueue(Msg(0));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(clock_.WaitParked());  // in the gather, which the clock holds
    for (int i = 1; i < 4; ++i) d->Enqueue(Msg(i));
    EXPECT_EQ(d->Pending(), 4u);
    d->Stop();
    EXPECT_TRUE(rec_->Sent().empty());
    auto s = d->Stats();
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.dropped, disk ? 0u : 4u);
    if (disk) {
      EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(0, 4));
    }
  }
}

// The memory queue overflows while a run waits for the rest of its burst: the gathered run is
// stored ahead of the memory queue and takes nothing more from it. Whether it then goes or fails,
// every message reaches the destination once, in order.
TEST_F(DeliveryRunTest, OverflowDuringTheGatherSendsEachMessageOnce) {
  struct Case {
    std::string name;
    RunStep step;
    std::uint64_t failed;
  };
  const std::vector<Case> cases = {
      {"the gathered run is delivered", {}, 0},
      {"the gathered run fails", {.deliver = 0, .error = "down"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    auto owned = std::make_unique<GatheringRuns>(rec_, clock_, std::deque<RunStep>{c.step});
    GatheringRuns* dest = owned.get();
    auto d = Make(std::move(owned), OpenQueue());
    d->Enqueue(Msg(0));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(clock_.WaitParked());
    constexpr int kTotal = 1 + static_cast<int>(kMemoryQueueSize) + 1;
    for (int i = 1; i < kTotal; ++i) d->Enqueue(Msg(i));
    EXPECT_EQ(d->Stats().buffer.records, kTotal);  // the gathered run, the memory queue, the last
    clock_.RunTo(base::seconds(200));
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
    EXPECT_EQ(Numbers(rec_->Sent()), Range(0, kTotal));
    EXPECT_EQ(dest->Runs().front(), 1u);  // the gathered run took nothing from the memory queue
    auto s = d->Stats();
    EXPECT_EQ(s.sent, static_cast<std::uint64_t>(kTotal));
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.dropped, 0u);
    d->Stop();
  }
}

// A destination that sends a run one message at a time (the default) ends it once the worker is
// stopping: the message on its way finishes, the rest waits on disk instead of holding up the stop.
TEST_F(DeliveryRunTest, StopEndsARunSentOneAtATime) {
  rec_->holdFirst = true;
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue());
  for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));
  base::CancelSource run;
  d->Start(run.Get());
  ASSERT_TRUE(WaitInSend());
  run.Cancel();  // the worker's context ends while the first message is on its way
  {
    std::lock_guard lock(rec_->mu);
    rec_->release = true;
  }
  rec_->released.notify_all();
  d->Stop();
  EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 1));
  auto s = d->Stats();
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(StoredNumbers(dir_.Path() / "buffer"), Range(1, 10));
}

// The memory queue overflows while a run is on its way: the run is stored ahead of it. Whatever
// part of the run the destination then delivers is not sent again from disk; the rest is, in
// its place, and every message arrives exactly once.
TEST_F(DeliveryRunTest, OverflowDuringARunSendsEachMessageOnce) {
  struct Case {
    std::string name;
    RunStep step;
    std::uint64_t failed;
    // The first run from memory, then replays: after a success the arrivals let the backlog go
    // in whole runs; after a failure they earn nothing, and it goes one at a time.
    std::vector<std::size_t> runs;
  };
  const std::vector<Case> cases = {
      {"the run is delivered whole", {.holdUntilRelease = true}, 0, {10, 1000, 1000}},
      {"6 of the run are delivered",
       {.deliver = 6, .error = "down", .holdUntilRelease = true},
       1,
       {10}},
      {"none of the run is delivered",
       {.deliver = 0, .error = "down", .holdUntilRelease = true},
       1,
       {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    RunDestination* dest = nullptr;
    auto d = MakeRun({c.step}, true, dest);
    for (int i = 0; i < 10; ++i) d->Enqueue(Msg(i));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(WaitInSend());
    constexpr int kTotal = 10 + static_cast<int>(kMemoryQueueSize) + 1;
    for (int i = 10; i < kTotal; ++i) d->Enqueue(Msg(i));
    EXPECT_EQ(d->Stats().buffer.records, kTotal);  // the run, the memory queue, the last one
    {
      std::lock_guard lock(rec_->mu);
      rec_->release = true;
    }
    rec_->released.notify_all();
    clock_.RunTo(base::seconds(200));
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
    EXPECT_EQ(Numbers(rec_->Sent()), Range(0, kTotal));
    auto s = d->Stats();
    EXPECT_EQ(s.sent, static_cast<std::uint64_t>(kTotal));
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(dest->Runs(), c.runs);
    d->Stop();
  }
}

// A backlog on disk is replayed in runs: every message that arrived meanwhile lets one stored
// record go at once, and one more goes at the replay rate, all handed over as one run. Of a run
// that fails part way, the delivered part is consumed and the rest is replayed in its place.
TEST_F(DeliveryRunTest, BacklogIsReplayedInRunsOfWhatThePaceAllows) {
  struct Case {
    std::string name;
    RunStep first;
    std::uint64_t failed;
  };
  const std::vector<Case> cases = {
      {"the run is delivered whole", {}, 0},
      {"4 of the run are delivered", {.deliver = 4, .error = "down"}, 1},
      {"none of the run is delivered", {.deliver = 0, .error = "down"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    auto q = OpenQueue();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(i)), clock_.Now()));
    auto owned = std::make_unique<RunDestination>(rec_, clock_, std::deque<RunStep>{c.first});
    RunDestination* dest = owned.get();
    auto d = Make(std::move(owned), std::move(q), "drop-oldest", 2);
    for (int i = 30; i < 40; ++i) d->Enqueue(Msg(i));  // behind the backlog, ten arrivals
    EXPECT_EQ(d->Stats().buffer.records, 40);
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(clock_.WaitParked());  // the next paced replay waits for the test
    // Ten for the arrivals and the paced one, at once.
    EXPECT_EQ(dest->Runs(), std::vector<std::size_t>{11});
    EXPECT_EQ(d->Stats().replayed, std::min<std::size_t>(c.first.deliver, 11));
    clock_.RunTo(base::seconds(100));
    ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
    EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 40));
    auto s = d->Stats();
    EXPECT_EQ(s.sent, 40u);
    EXPECT_EQ(s.replayed, 40u);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.dropped, 0u);
    // The rest went one at a time, at the replay rate.
    EXPECT_EQ(dest->Runs(), std::vector<std::size_t>{11});
    auto a = rec_->Attempts();
    ASSERT_EQ(a.size(), 40u - std::min<std::size_t>(c.first.deliver, 11));
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_NEAR(a[i] - a[i - 1], 0.5, 1e-9) << i;
    d->Stop();
  }
}

// At a replay rate of 100 a second or more the paced records go in runs too, a hundredth of a
// second's worth at once, and the next run waits as many intervals: 1000 a second is 10 every
// 10 ms.
TEST_F(DeliveryRunTest, FastReplayRateGoesInPacedRuns) {
  clock_.Set(base::Duration::zero());
  clock_.RunTo(base::Duration::zero());
  auto q = OpenQueue();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(i)), clock_.Now()));
  auto owned = std::make_unique<RunDestination>(rec_, clock_, std::deque<RunStep>{});
  RunDestination* dest = owned.get();
  auto d = Make(std::move(owned), std::move(q), "drop-oldest", 1000);
  base::CancelSource run;
  d->Start(run.Get());
  ASSERT_TRUE(clock_.WaitParked());
  EXPECT_EQ(dest->Runs(), std::vector<std::size_t>{10});
  clock_.RunTo(base::milliseconds(9));
  ASSERT_TRUE(clock_.WaitParked());
  EXPECT_EQ(dest->Runs(), std::vector<std::size_t>{10});
  clock_.RunTo(base::milliseconds(10));
  ASSERT_TRUE(testing::WaitUntil([&] { return dest->Runs().size() == 2; }));
  clock_.RunTo(base::seconds(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().buffer.records == 0; }));
  EXPECT_EQ(dest->Runs(), (std::vector<std::size_t>{10, 10, 10}));
  EXPECT_EQ(Numbers(rec_->Sent()), Range(0, 30));
  EXPECT_EQ(d->Stats().replayed, 30u);
  d->Stop();
}

}  // namespace
}  // namespace tarveloquin::routing::deliverytest
