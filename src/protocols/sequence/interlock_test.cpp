#include "protocols/sequence/interlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using Devices = std::vector<std::string>;

// One Acquire on a thread of its own, with what it reported.
class LockWaiter {
 public:
  LockWaiter(Interlock& lock, Devices devices, std::string name,
             base::Context ctx = base::Context())
      : thread_([this, &lock, devices = std::move(devices), name = std::move(name), ctx] {
          bool got = lock.Acquire(ctx, devices, name, [this](std::string_view holder) {
            std::lock_guard guard(mu_);
            reported_.emplace_back(holder);
          });
          result_.store(got ? 1 : 0);
        }) {}
  ~LockWaiter() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the call has reported its first holder, i.e. it waits.
  bool Waiting() {
    return testing::WaitUntil([this] { return !Reported().empty(); });
  }
  bool Finished() const { return result_.load() >= 0; }
  bool Got() const { return result_.load() == 1; }
  std::vector<std::string> Reported() {
    std::lock_guard guard(mu_);
    return reported_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reported_;
  std::atomic<int> result_{-1};
  std::thread thread_;
};

TEST(Interlock, TakesEverythingOrNothingAndReportsTheFirstHolderOnce) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"A", "B"}, "Run1"));
  LockWaiter second(lock, {"B", "C"}, "Run2");
  ASSERT_TRUE(second.Waiting());
  // Waiting for B, it holds C neither.
  EXPECT_EQ(lock.Holder({"C"}), "");
  ASSERT_TRUE(lock.Acquire({}, {"C"}, "Run3"));
  lock.Release({"A", "B"});
  // B is free now, C is not: still waiting, and Run3 is never reported.
  EXPECT_EQ(lock.Holder({"B"}), "");
  EXPECT_FALSE(second.Finished());
  lock.Release({"C"});
  second.Join();
  EXPECT_TRUE(second.Got());
  EXPECT_EQ(second.Reported(), std::vector<std::string>{"Run1"});
  EXPECT_EQ(lock.Holder({"A", "B", "C"}), "Run2");
  EXPECT_EQ(lock.Holder({"A"}), "");
}

TEST(Interlock, OneWaiterWinsEachRelease) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"A"}, "Holder"));
  LockWaiter first(lock, {"A"}, "W1");
  LockWaiter second(lock, {"A"}, "W2");
  ASSERT_TRUE(first.Waiting());
  ASSERT_TRUE(second.Waiting());
  lock.Release({"A"});
  ASSERT_TRUE(testing::WaitUntil([&] { return first.Finished() || second.Finished(); }));
  LockWaiter& winner = first.Finished() ? first : second;
  LockWaiter& loser = first.Finished() ? second : first;
  EXPECT_TRUE(winner.Got());
  EXPECT_FALSE(loser.Finished());
  const std::string winnerName = &winner == &first ? "W1" : "W2";
  EXPECT_EQ(lock.Holder({"A"}), winnerName);
  lock.Release({"A"});
  loser.Join();
  EXPECT_TRUE(loser.Got());
  EXPECT_EQ(loser.Reported(), std::vector<std::string>{"Holder"});
  EXPECT_NE(lock.Holder({"A"}), winnerName);
}

// One release frees devices that different waiters wait for: every one of them wakes and takes
// its own, none is left asleep until some later release.
TEST(Interlock, OneReleaseWakesEveryWaiter) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"A", "B", "C"}, "Holder"));
  base::CancelSource cancel;  // ends the waits should a waiter never wake
  LockWaiter forA(lock, {"A"}, "WA", cancel.Get());
  LockWaiter forB(lock, {"B"}, "WB", cancel.Get());
  LockWaiter forC(lock, {"C"}, "WC", cancel.Get());
  ASSERT_TRUE(forA.Waiting());
  ASSERT_TRUE(forB.Waiting());
  ASSERT_TRUE(forC.Waiting());
  lock.Release({"A", "B", "C"});
  EXPECT_TRUE(
      testing::WaitUntil([&] { return forA.Finished() && forB.Finished() && forC.Finished(); }));
  cancel.Cancel();
  forA.Join();
  forB.Join();
  forC.Join();
  EXPECT_TRUE(forA.Got());
  EXPECT_TRUE(forB.Got());
  EXPECT_TRUE(forC.Got());
  EXPECT_EQ(lock.Holder({"A"}), "WA");
  EXPECT_EQ(lock.Holder({"B"}), "WB");
  EXPECT_EQ(lock.Holder({"C"}), "WC");
}

TEST(Interlock, AnEndedWaitHoldsNothing) {
  struct Case {
    const char* name;
    bool deadline;  // else cancelled
  };
  for (const Case& c : {Case{"deadline passes", true}, Case{"context stops", false}}) {
    SCOPED_TRACE(c.name);
    Interlock lock;
    ASSERT_TRUE(lock.Acquire({}, {"A"}, "Run1"));
    base::CancelSource cancel;
    base::Context ctx =
        c.deadline ? cancel.Get().WithTimeout(std::chrono::milliseconds(50)) : cancel.Get();
    LockWaiter waiter(lock, {"B", "A"}, "Run2", ctx);
    ASSERT_TRUE(waiter.Waiting());
    if (!c.deadline) cancel.Cancel();
    waiter.Join();
    EXPECT_FALSE(waiter.Got());
    EXPECT_EQ(lock.Holder({"B"}), "");
    EXPECT_EQ(lock.Holder({"A"}), "Run1");
  }
}

// A run whose time is already up when it reaches the interlock still learns who holds its
// devices, so its failure can name the holder.
TEST(Interlock, AnAlreadyEndedContextStillReportsTheHolder) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"A"}, "Run1"));
  base::CancelSource cancel;
  cancel.Cancel();
  std::vector<std::string> reported;
  EXPECT_FALSE(lock.Acquire(cancel.Get(), {"B", "A"}, "Run2",
                            [&](std::string_view holder) { reported.emplace_back(holder); }));
  EXPECT_EQ(reported, std::vector<std::string>{"Run1"});
  EXPECT_EQ(lock.Holder({"B"}), "");
  // Nothing held: an ended context still takes free devices, as the run's first look does.
  EXPECT_TRUE(lock.Acquire(cancel.Get(), {"B"}, "Run2"));
}

TEST(Interlock, ARepeatedDeviceCountsOnce) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"A", "A", "B"}, "Run1"));
  EXPECT_EQ(lock.Holder({"B"}), "Run1");
  lock.Release({"A", "A", "B"});
  EXPECT_EQ(lock.Holder({"A", "B"}), "");
  ASSERT_TRUE(lock.Acquire({}, {"A"}, "Run2"));
  lock.Release({"A", "A"});
  EXPECT_EQ(lock.Holder({"A"}), "");
}

TEST(Interlock, HolderIsTheFirstHeldDeviceInListOrder) {
  Interlock lock;
  ASSERT_TRUE(lock.Acquire({}, {"B"}, "Second"));
  ASSERT_TRUE(lock.Acquire({}, {"C"}, "Third"));
  EXPECT_EQ(lock.Holder({"A", "B", "C"}), "Second");
  EXPECT_EQ(lock.Holder({"C", "B"}), "Third");
  EXPECT_EQ(lock.Holder({"A"}), "");
  EXPECT_EQ(lock.Holder({}), "");
  lock.Release({"A"});  // not held: passed over
  EXPECT_EQ(lock.Holder({"B", "C"}), "Second");
}

// Many runs over overlapping lists: no device ever has two holders at once.
TEST(Interlock, OverlappingRunsNeverShareADevice) {
  Interlock lock;
  const std::vector<Devices> lists = {{"A", "B"}, {"B", "C"}, {"C", "A"}, {"A"}, {"B", "C", "A"}};
  std::atomic<int> inA{0}, inB{0}, inC{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    runs.emplace_back([&, i] {
      const Devices& devices = lists[i];
      for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(lock.Acquire({}, devices, "run" + std::to_string(i)));
        for (const auto& d : devices) {
          auto& count = d == "A" ? inA : d == "B" ? inB : inC;
          if (count.fetch_add(1) != 0) overlapped = true;
        }
        for (const auto& d : devices) {
          auto& count = d == "A" ? inA : d == "B" ? inB : inC;
          count.fetch_sub(1);
        }
        lock.Release(devices);
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(lock.Holder({"A", "B", "C"}), "");
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
