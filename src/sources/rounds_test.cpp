#include "sources/rounds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;

// Units that count their rounds and notice two rounds of one unit at once.
struct Counted {
  static constexpr std::size_t kUnits = 6;
  std::array<std::atomic<int>, kUnits> rounds{};
  std::array<std::atomic<bool>, kUnits> inside{};
  std::atomic<int> overlaps{0};

  RoundPool::Unit Unit(std::size_t i, base::Duration wait) {
    return {"unit " + std::to_string(i),
            [this, i, wait](const base::Context&) -> std::optional<base::Duration> {
              if (inside[i].exchange(true)) ++overlaps;
              std::this_thread::yield();
              ++rounds[i];
              inside[i] = false;
              return wait;
            }};
  }
  bool EachHas(int n) const {
    for (const auto& r : rounds) {
      if (r < n) return false;
    }
    return true;
  }
};

TEST(RoundPoolTest, UnitsTakeTurnsAndOneUnitNeverRunsTwiceAtOnce) {
  Counted counted;
  RoundPool pool(base::SystemClock(), {});
  std::vector<RoundPool::Unit> units;
  // Half the units want their next round at once, half a moment later.
  for (std::size_t i = 0; i < Counted::kUnits; ++i) {
    units.push_back(counted.Unit(i, i % 2 == 0 ? base::Duration::zero() : milliseconds(1)));
  }
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  EXPECT_FALSE(pool.Start(base::Context(), {}));
  ASSERT_TRUE(testing::WaitUntil([&] { return counted.EachHas(50); }));
  EXPECT_TRUE(pool.Close());
  EXPECT_FALSE(pool.Close());
  EXPECT_EQ(counted.overlaps, 0);
  EXPECT_LE(pool.Workers(), Counted::kUnits);
  // Closed means joined: no round runs after Close returned.
  std::array<int, Counted::kUnits> after{};
  for (std::size_t i = 0; i < after.size(); ++i) after[i] = counted.rounds[i];
  std::this_thread::sleep_for(milliseconds(20));
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(counted.rounds[i], after[i]);
}

// Units whose rounds block until the pool stops (a dead device waiting out its time-outs) hold
// one worker each; the pool adds workers, so the unit that answers keeps its turns.
TEST(RoundPoolTest, BlockedUnitsDoNotHoldUpTheOthers) {
  base::FakeClock never;  // only the context ends the blocked rounds' sleeps
  std::atomic<int> blocked{0};
  std::atomic<int> ended{0};
  std::atomic<int> answered{0};
  std::vector<RoundPool::Unit> units;
  for (int i = 0; i < 3; ++i) {
    units.push_back({"dead " + std::to_string(i),
                     [&](const base::Context& ctx) -> std::optional<base::Duration> {
                       ++blocked;
                       never.Sleep(ctx, std::chrono::hours(1));
                       ++ended;
                       return milliseconds(1);
                     }});
  }
  units.push_back({"alive", [&](const base::Context&) -> std::optional<base::Duration> {
                     ++answered;
                     return milliseconds(2);
                   }});
  RoundPool pool(base::SystemClock(), {}, milliseconds(5));
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked == 3 && answered >= 20; }));
  EXPECT_EQ(pool.Workers(), 4u);  // one per unit at most, and here every one is needed
  EXPECT_TRUE(pool.Close());      // ends the blocked rounds and joins their workers
  EXPECT_EQ(ended, 3);
}

TEST(RoundPoolTest, AUnitEndsByAnErrorOrByItsOwnAnswer) {
  std::mutex mu;
  std::vector<std::string> reports;
  auto report = [&](std::string_view level, std::string_view message) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(level) + ": " + std::string(message));
  };
  std::atomic<int> thrown{0};
  std::atomic<int> finished{0};
  std::atomic<int> steady{0};
  std::vector<RoundPool::Unit> units;
  units.push_back({"throws", [&](const base::Context&) -> std::optional<base::Duration> {
                     ++thrown;
                     throw std::runtime_error("boom");
                   }});
  units.push_back({"done", [&](const base::Context&) -> std::optional<base::Duration> {
                     ++finished;
                     return std::nullopt;
                   }});
  units.push_back({"steady", [&](const base::Context&) -> std::optional<base::Duration> {
                     ++steady;
                     return milliseconds(1);
                   }});
  RoundPool pool(base::SystemClock(), report);
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  ASSERT_TRUE(testing::WaitUntil([&] { return steady >= 20; }));
  pool.Close();
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(finished, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"error: throws: stopped by an error: boom"});
}

TEST(RoundPoolTest, ClosedBeforeStartOrStoppedByTheStartContext) {
  std::atomic<int> rounds{0};
  auto unit = [&] {
    return RoundPool::Unit{"u", [&](const base::Context&) -> std::optional<base::Duration> {
                             ++rounds;
                             return milliseconds(1);
                           }};
  };
  RoundPool closed(base::SystemClock(), {});
  EXPECT_TRUE(closed.Close());
  EXPECT_FALSE(closed.Start(base::Context(), {unit()}));

  base::CancelSource parent{base::Context()};
  RoundPool pool(base::SystemClock(), {});
  ASSERT_TRUE(pool.Start(parent.Get(), {unit()}));
  ASSERT_TRUE(testing::WaitUntil([&] { return rounds >= 3; }));
  parent.Cancel();
  std::this_thread::sleep_for(milliseconds(20));
  const int stopped = rounds;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(rounds, stopped);
  EXPECT_EQ(closed.Workers(), 0u);
}

// Opened by the test; a round waits at it in real time (or until the pool stops).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait(const base::Context& ctx) {
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.Token(), [this] { return open; });
  }
};

// The watch sleeps towards the earliest waiting round. A round scheduled earlier than that while
// the watch sleeps must wake it: here the only other round waiting is an hour away when the watch
// looks, then "d" is scheduled soon, its leader gets stuck in "c", and "d" still runs (on the
// waiting worker the watch calls) once it is late.
TEST(RoundPoolTest, ARoundScheduledWhileTheWatchSleepsIsNotMissed) {
  base::FakeClock clock;
  base::FakeClock never;  // only the context ends the stuck round's sleep
  Gate cGate, dGate;
  std::atomic<int> cEntered{0}, cReturned{0}, dEntered{0};
  std::vector<RoundPool::Unit> units;
  units.push_back({"a", [](const base::Context&) -> std::optional<base::Duration> {
                     return std::chrono::hours(1);
                   }});
  units.push_back({"c", [&](const base::Context& ctx) -> std::optional<base::Duration> {
                     if (++cEntered == 1) {
                       cGate.Wait(ctx);
                       ++cReturned;
                       return milliseconds(20);
                     }
                     never.Sleep(ctx, std::chrono::hours(1));
                     return std::nullopt;
                   }});
  units.push_back({"d", [&](const base::Context& ctx) -> std::optional<base::Duration> {
                     if (++dEntered == 1) dGate.Wait(ctx);
                     return milliseconds(25);
                   }});
  RoundPool pool(clock, {});
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  // One worker: "a" is an hour away, "c" holds the worker; "d" waits for the watch.
  ASSERT_TRUE(testing::WaitUntil([&] { return cEntered == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(RoundPool::kGrace);  // "d" is late: a second worker runs it
  ASSERT_TRUE(testing::WaitUntil([&] { return dEntered == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(RoundPool::kGrace / 2);  // the watch looks again: only "a" waits
  ASSERT_TRUE(clock.WaitForSleepers(1));
  dGate.Open();  // "d" is due in 25 ms; its worker leads
  ASSERT_TRUE(clock.WaitForSleepers(2));
  cGate.Open();  // "c" is due in 20 ms; the leader will run it, the other worker waits
  ASSERT_TRUE(testing::WaitUntil([&] { return cReturned == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(milliseconds(20));  // the leader runs "c" and is stuck there
  ASSERT_TRUE(testing::WaitUntil([&] { return cEntered == 2; }));
  clock.Advance(milliseconds(35));  // "d" is late: the watch calls the waiting worker
  EXPECT_TRUE(testing::WaitUntil([&] { return dEntered == 2; }));
  EXPECT_EQ(pool.Workers(), 2u);
  pool.Close();
}

// Moves the fake clock on a grace at a time while the pool sleeps (each look of the watch past a
// waiting round's grace calls or adds a worker) until `done`.
template <class Done>
bool GraceUntil(base::FakeClock& clock, Done done) {
  return testing::WaitUntil([&] {
    if (done()) return true;
    if (clock.Sleepers() >= 1) clock.Advance(RoundPool::kGrace);
    return false;
  });
}

// Rounds that block grow the pool, a worker for each; once they return and no worker has been
// needed for kRetireAfter, the waiting workers leave (joined by the pool), not before, and the
// rounds go on with the one left; rounds that block again grow the pool again, to the full count.
TEST(RoundPoolTest, WorkersNotNeededForAWhileLeave) {
  base::FakeClock clock;
  Gate gate, again;
  std::atomic<int> blocked{0};
  std::array<std::atomic<int>, 4> rounds{};
  std::vector<RoundPool::Unit> units;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    units.push_back({"unit " + std::to_string(i),
                     [&, i](const base::Context& ctx) -> std::optional<base::Duration> {
                       // The first two rounds of three units hold their worker until a gate opens.
                       const int n = ++rounds[i];
                       if (n <= 2 && i < 3) {
                         ++blocked;
                         (n == 1 ? gate : again).Wait(ctx);
                       }
                       return std::chrono::hours(1);
                     }});
  }
  RoundPool pool(clock, {});
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  // Each look of the watch past a waiting round's grace adds a worker.
  ASSERT_TRUE(GraceUntil(clock, [&] { return blocked == 3 && rounds[3] == 1; }));
  EXPECT_EQ(pool.Workers(), 4u);
  gate.Open();
  // Nothing is due for an hour: one worker leads, three wait, the watch sleeps.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(RoundPool::kRetireAfter / 2);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(pool.Workers(), 4u);
  // Time goes on to a little past two leaves (a worker that began waiting only after the first
  // leaves at the next), then stands still while the leaving workers end.
  const base::Time since = clock.Now();
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (pool.Workers() == 1) return true;
    if (clock.Sleepers() >= 2 && clock.Now().Sub(since) < 2 * RoundPool::kRetireAfter) {
      clock.Advance(std::chrono::seconds(5));
    }
    return false;
  }));
  // Long before the hourly rounds.
  EXPECT_EQ(rounds[0] + rounds[1] + rounds[2] + rounds[3], 4);
  // The hourly rounds block again: the pool grows back to a worker for each blocked round (those
  // that left no longer count against one a unit), and the fourth unit's round still runs.
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(GraceUntil(clock, [&] { return blocked == 6 && rounds[3] == 2; }));
  EXPECT_GE(pool.Workers(), 3u);
  again.Open();
  EXPECT_TRUE(pool.Close());
}

// Close while idle workers are leaving (some asked, some joined, some not yet ended) ends every
// worker, once, and returns.
TEST(RoundPoolTest, CloseWhileWorkersLeave) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    base::FakeClock clock;
    Gate gate;
    std::atomic<int> blocked{0};
    std::vector<RoundPool::Unit> units;
    for (int i = 0; i < 4; ++i) {
      units.push_back({"unit " + std::to_string(i),
                       [&, i](const base::Context& ctx) -> std::optional<base::Duration> {
                         if (i > 0) {
                           ++blocked;
                           gate.Wait(ctx);
                         }
                         return std::chrono::hours(1);
                       }});
    }
    RoundPool pool(clock, {});
    ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
    ASSERT_TRUE(GraceUntil(clock, [&] { return blocked == 3; }));
    gate.Open();
    ASSERT_TRUE(clock.WaitForSleepers(2));
    clock.Advance(RoundPool::kRetireAfter + std::chrono::seconds(1));
    // Let the leaves get under way by a varying amount before closing.
    for (int spin = 0; spin < attempt * 50; ++spin) std::this_thread::yield();
    EXPECT_TRUE(pool.Close());
    EXPECT_EQ(pool.Workers(), 0u);
  }
}

// First rounds spread over a time start in the units' order, evenly apart, none before its turn.
TEST(RoundPoolTest, FirstRoundsSpreadEvenly) {
  base::FakeClock clock;
  std::array<std::atomic<int>, 4> rounds{};
  std::vector<RoundPool::Unit> units;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    units.push_back({"unit " + std::to_string(i),
                     [&, i](const base::Context&) -> std::optional<base::Duration> {
                       ++rounds[i];
                       return std::chrono::hours(1);
                     }});
  }
  RoundPool pool(clock, {});
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units), milliseconds(40)));
  ASSERT_TRUE(testing::WaitUntil([&] { return rounds[0] == 1; }));
  for (std::size_t i = 1; i < rounds.size(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(2));  // the leader and the watch
    EXPECT_EQ(rounds[i], 0) << i;
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(testing::WaitUntil([&] { return rounds[i] == 1; })) << i;
  }
  EXPECT_TRUE(pool.Close());
}

// Rounds that go on elsewhere (kLater) hold no worker and get their next round only from
// Resume: one resumed by another task before its round had even returned, one resumed after,
// one ended by a Resume without a wait, and a Resume after Close changes nothing.
TEST(RoundPoolTest, RoundsGoingOnElsewhereComeBackByResume) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> later;  // units whose round answered kLater, to resume
  std::array<std::atomic<int>, 3> rounds{};
  std::array<std::atomic<bool>, 3> inside{};
  std::atomic<int> overlaps{0};
  std::vector<RoundPool::Unit> units;
  RoundPool* poolPtr = nullptr;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    units.push_back({"unit " + std::to_string(i),
                     [&, i](const base::Context&) -> std::optional<base::Duration> {
                       if (inside[i].exchange(true)) ++overlaps;
                       ++rounds[i];
                       if (i == 0) {
                         // Resumed from inside its own round: it must not run again until the
                         // round has returned.
                         poolPtr->Resume(0, milliseconds(1));
                         std::this_thread::sleep_for(milliseconds(2));
                       } else {
                         std::lock_guard lock(mu);
                         later.push_back(i);
                         cv.notify_one();
                       }
                       inside[i] = false;
                       return RoundPool::kLater;
                     }});
  }
  RoundPool pool(base::SystemClock(), {});
  poolPtr = &pool;
  ASSERT_TRUE(pool.Start(base::Context(), std::move(units)));
  // The resuming task: unit 1 comes back ten times, unit 2 ends at its third round.
  std::thread resumer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !later.empty(); })) return;
      const std::size_t unit = later.front();
      later.erase(later.begin());
      lock.unlock();
      if (unit == 1 && rounds[1] < 10) pool.Resume(1, base::Duration::zero());
      if (unit == 2) pool.Resume(2, rounds[2] < 3 ? std::optional(milliseconds(1)) : std::nullopt);
      if (rounds[1] >= 10 && rounds[2] >= 3) return;
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return rounds[0] >= 20 && rounds[1] >= 10; }));
  resumer.join();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(rounds[1], 10);  // no round without a Resume
  EXPECT_EQ(rounds[2], 3);   // ended by a Resume without a wait
  EXPECT_TRUE(pool.Close());
  const int after = rounds[0];
  pool.Resume(0, base::Duration::zero());
  pool.Resume(1, base::Duration::zero());
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(rounds[0], after);
  EXPECT_EQ(rounds[1], 10);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace tarveloquin::sources
