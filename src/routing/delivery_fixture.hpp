// The fakes the delivery worker's tests share: a clock that steps through the worker's waits, a
// destination that records what it was given, and the fixture that builds workers over them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>

#include "adapter/records.hpp"
#include "routing/connecting.hpp"
#include "routing/delivery.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::routing::deliverytest {

// A clock whose sleeps take no real time: a sleep ends at once with the clock moved to its end,
// as long as that end is not past the horizon the test allows. A sleeper that would pass it
// waits (parked) until the test moves the horizon, its context stops or its signal is notified.
// So the worker's own waits set every time the test sees, exactly.
class StepClock final : public base::Clock {
 public:
  StepClock() : start_(base::Time::FromUnix(1'767'225'600)), now_(start_), horizon_(start_) {}

  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::Instant Steady() const override {
    std::lock_guard lock(mu_);
    return base::Instant{} + std::chrono::duration_cast<base::Instant::duration>(now_.Sub(start_));
  }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* signal) override {
    return SleepUntil(ctx, Now().Add(std::max(d, base::Duration::zero())), signal);
  }
  base::Wake SleepUntil(const base::Context& ctx, base::Time t, base::Signal* signal) override {
    std::unique_lock lock(mu_);
    while (true) {
      if (signal != nullptr && signal->Take()) return base::Wake::kSignalled;
      if (ctx.Done()) return base::Wake::kStopped;
      if (!t.After(horizon_)) {
        if (t.After(now_)) now_ = t;
        if (onMove_) {
          // Outside the lock: the hook may read the clock and hand the worker messages.
          auto hook = onMove_;
          base::Time now = now_;
          lock.unlock();
          hook(now);
        }
        return base::Wake::kElapsed;
      }
      ++parked_;
      parkedCv_.notify_all();
      // The signal has no public wait, so a parked sleeper looks at it every millisecond.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
      --parked_;
    }
  }

  base::Time Start() const { return start_; }
  // Lets time run up to start + `d`.
  void RunTo(base::Duration d) {
    std::lock_guard lock(mu_);
    horizon_ = start_.Add(d);
    cv_.notify_all();
  }
  void Set(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = start_.Add(d);
    if (horizon_.Before(now_)) horizon_ = now_;
  }
  // Waits (in real time) until a sleeper is parked at the horizon.
  bool WaitParked() {
    std::unique_lock lock(mu_);
    return parkedCv_.wait_for(lock, std::chrono::seconds(10), [&] { return parked_ > 0; });
  }
  double Seconds(base::Time t) const {
    return std::chrono::duration<double>(t.Sub(start_)).count();
  }
  // Called on the sleeping thread each time a sleep ends by time; set before the worker starts.
  void OnMove(std::function<void(base::Time)> hook) {
    std::lock_guard lock(mu_);
    onMove_ = std::move(hook);
  }

 private:
  const base::Time start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable parkedCv_;
  base::Time now_;
  base::Time horizon_;
  int parked_ = 0;
  std::function<void(base::Time)> onMove_;
};

// What a fake destination did, kept apart from it (the worker owns the destination).
struct Record {
  std::mutex mu;
  std::vector<adapter::Message> sent;
  std::vector<double> attempts;         // seconds since the clock's start
  std::deque<std::string> outcomes;     // per Send: "" succeeds, else the error text
  std::string always;                   // when outcomes are used up: "" succeeds
  std::optional<double> connectedFrom;  // Status says "connected" from then on
  bool hang = false;                    // Send waits until its context stops
  bool holdFirst = false;               // the first Send waits until `release`
  std::condition_variable_any released;
  bool release = false;
  double sendTakes = 0;  // seconds a Send moves the clock on
  bool inSend = false;
  int starts = 0;
  int closes = 0;

  std::vector<double> Attempts() {
    std::lock_guard lock(mu);
    return attempts;
  }
  std::vector<adapter::Message> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  // How many were sent, without copying them: a wait that polls this does not hold up the sends.
  std::size_t SentCount() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

class FakeDestination : public adapter::Destination {
 public:
  FakeDestination(std::shared_ptr<Record> rec, StepClock& clock)
      : rec_(std::move(rec)), clock_(clock) {}
  void Close() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->closes;
  }
  void Start(const base::Context&) override {
    std::lock_guard lock(rec_->mu);
    ++rec_->starts;
  }
  base::Status Send(const base::Context& ctx, const adapter::Message& m) override {
    std::unique_lock lock(rec_->mu);
    rec_->attempts.push_back(clock_.Seconds(clock_.Now()));
    if (rec_->sendTakes > 0) {
      clock_.Set(std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(rec_->attempts.back() + rec_->sendTakes)));
    }
    if (rec_->holdFirst && rec_->attempts.size() == 1) {
      rec_->inSend = true;
      rec_->released.wait(lock, [&] { return rec_->release; });
    }
    if (rec_->hang) {
      rec_->inSend = true;
      lock.unlock();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      cv.wait(l, ctx.Token(), [] { return false; });
      return base::Fail("context canceled");
    }
    std::string outcome = rec_->always;
    if (!rec_->outcomes.empty()) {
      outcome = rec_->outcomes.front();
      rec_->outcomes.pop_front();
    }
    if (!outcome.empty()) return base::Fail(outcome);
    rec_->sent.push_back(m);
    return {};
  }
  adapter::Status Status() override {
    std::lock_guard lock(rec_->mu);
    bool up = rec_->connectedFrom && clock_.Seconds(clock_.Now()) >= *rec_->connectedFrom;
    return adapter::Status{.state = up ? "connected" : "disconnected"};
  }
  adapter::TestResult Test(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<Record> rec_;
  StepClock& clock_;
};

// A destination that connects by itself: Status reads "connecting" until `connectAt` seconds,
// then "connected" (or "error" when the attempt fails), and Send fails while it is not connected.
class ConnectingDestination : public FakeDestination, public Connecting {
 public:
  ConnectingDestination(std::shared_ptr<Record> rec, StepClock& clock, double connectAt,
                        bool attemptFails, base::Duration timeout)
      : FakeDestination(rec, clock),
        rec_(std::move(rec)),
        clock_(clock),
        connectAt_(connectAt),
        attemptFails_(attemptFails),
        timeout_(timeout) {}
  adapter::Status Status() override {
    if (clock_.Seconds(clock_.Now()) < connectAt_) return {.state = "connecting"};
    return {.state = attemptFails_ ? "error" : "connected"};
  }
  base::Status Send(const base::Context& ctx, const adapter::Message& m) override {
    if (Status().state != "connected") {
      std::lock_guard lock(rec_->mu);
      rec_->attempts.push_back(clock_.Seconds(clock_.Now()));
      return base::Fail("the broker connection is not open");
    }
    return FakeDestination::Send(ctx, m);
  }
  base::Duration ConnectTimeout() override { return timeout_; }

 private:
  std::shared_ptr<Record> rec_;
  StepClock& clock_;
  double connectAt_;
  bool attemptFails_;
  base::Duration timeout_;
};

class BatchingDestination : public FakeDestination, public Batcher {
 public:
  BatchingDestination(std::shared_ptr<Record> rec, StepClock& clock, BatchSettings s)
      : FakeDestination(std::move(rec), clock), settings_(s) {}
  BatchSettings BatchSize() override { return settings_; }

 private:
  BatchSettings settings_;
};

class FakeTagServer : public adapter::TagServer {
 public:
  FakeTagServer(std::shared_ptr<Record> rec, StepClock& clock) : inner_(std::move(rec), clock) {}
  void Close() override { inner_.Close(); }
  base::Status Send(const base::Context& c, const adapter::Message& m) override {
    return inner_.Send(c, m);
  }
  void Start(const base::Context& c) override { inner_.Start(c); }
  adapter::Status Status() override { return inner_.Status(); }
  adapter::TestResult Test(const base::Context& c) override { return inner_.Test(c); }
  void Configure(const std::vector<adapter::TagInfo>&) override {}
  void Update(const adapter::TagUpdate&) override {}

 private:
  FakeDestination inner_;
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  diag::LogFn Fn() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level) + " " + std::string(message));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

adapter::Message Msg(int i) {
  return adapter::Message{.routeId = "r" + std::to_string(i),
                          .topic = "t/" + std::to_string(i),
                          .payload = base::WriteJson(base::Json{{"n", i}}),
                          .contentType = "application/json",
                          .time = base::Time::FromUnixMilli(1'767'225'600'000 + i),
                          .meta = {{"k", "v"}}};
}

std::vector<int> Numbers(const std::vector<adapter::Message>& ms) {
  std::vector<int> out;
  for (const auto& m : ms) out.push_back(base::Json::parse(m.payload).at("n").get<int>());
  return out;
}

class DeliveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Delivery> Make(std::unique_ptr<adapter::Destination> dest,
                                 std::unique_ptr<storeforward::Queue> queue = nullptr,
                                 std::string overflow = "", int replayPerSec = 0) {
    return std::make_unique<Delivery>("out", std::move(dest), std::move(queue), std::move(overflow),
                                      replayPerSec, logs_.Fn(), clock_);
  }
  std::unique_ptr<Delivery> Make() { return Make(std::make_unique<FakeDestination>(rec_, clock_)); }
  std::unique_ptr<storeforward::Queue> OpenQueue(storeforward::Options opts = {}) {
    auto q = storeforward::Queue::Open(dir_.Path() / "buffer", std::move(opts), clock_);
    EXPECT_TRUE(q.has_value());
    return q ? std::move(*q) : nullptr;
  }
  bool WaitAttempts(std::size_t n) {
    return testing::WaitUntil([&] { return rec_->Attempts().size() >= n; });
  }

  testing::TempDir dir_;
  StepClock clock_;
  Logs logs_;
  std::shared_ptr<Record> rec_ = std::make_shared<Record>();
  base::CancelSource run_;
};
// What a queue folder holds, in order, as message numbers.
std::vector<int> StoredNumbers(const std::filesystem::path& dir) {
  auto q = storeforward::Queue::Open(dir, {});
  std::vector<int> out;
  if (!q) return out;
  while (auto r = (*q)->Peek()) {
    adapter::Message m;
    if (adapter::ReadMessageRecord(r->data, "record", m)) {
      out.push_back(base::Json::parse(m.payload).at("n").get<int>());
    }
    (*q)->Ack();
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out(static_cast<std::size_t>(to - from));
  std::iota(out.begin(), out.end(), from);
  return out;
}

}  // namespace tarveloquin::routing::deliverytest
