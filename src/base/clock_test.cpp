#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <concepts>
#include <future>
#include <thread>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/uuid.hpp"

namespace tarveloquin::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepsEndOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  Time start = clock.Now();
  auto sleeper = std::async(std::launch::async, [&] { return clock.Sleep(Context(), 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(sleeper.get(), Wake::kElapsed);
  EXPECT_EQ(clock.Now().Sub(start), 10s);
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A non-positive sleep returns at once.
  EXPECT_EQ(clock.Sleep(Context(), -1s), Wake::kElapsed);
}

// The longest sleep (a setting held at Duration's largest value) lasts, on either clock; it must
// not wrap into the past and end at once.
TEST(Clock, TheLongestSleepDoesNotEndAtOnce) {
  EXPECT_EQ(SystemClock().Sleep(Context().WithTimeout(20ms), Duration::max()), Wake::kStopped);

  FakeClock clock;
  clock.Advance(1s);
  CancelSource cancel;
  auto sleeper =
      std::async(std::launch::async, [&] { return clock.Sleep(cancel.Get(), Duration::max()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(24h * 365 * 100);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Cancel();
  EXPECT_EQ(sleeper.get(), Wake::kStopped);
}

TEST(FakeClock, SleepUntilCountsFromTheTargetTime) {
  FakeClock clock;
  Time target = clock.Now().Add(10s);
  clock.Advance(4s);  // time moves between reading the clock and going to sleep
  auto sleeper =
      std::async(std::launch::async, [&] { return clock.SleepUntil(Context(), target); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(6s);
  EXPECT_EQ(sleeper.get(), Wake::kElapsed);
  EXPECT_EQ(clock.SleepUntil(Context(), target), Wake::kElapsed);  // already past
}

TEST(FakeClock, SignalAndStopEndASleepEarly) {
  FakeClock clock;
  Signal signal;
  auto signalled =
      std::async(std::launch::async, [&] { return clock.Sleep(Context(), 1h, &signal); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  signal.Notify();
  EXPECT_EQ(signalled.get(), Wake::kSignalled);
  EXPECT_FALSE(signal.Take());  // the sleep took the notification

  // A notification given before the sleep ends the next sleep at once.
  signal.Notify();
  EXPECT_EQ(clock.Sleep(Context(), 1h, &signal), Wake::kSignalled);

  CancelSource cancel;
  auto stopped = std::async(std::launch::async, [&] { return clock.Sleep(cancel.Get(), 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Cancel();
  EXPECT_EQ(stopped.get(), Wake::kStopped);
}

// A thread just woken by Advance is no longer asleep, even before it has left Sleep: a test that
// waits for it to sleep again and moves the clock once more must not move it in between.
TEST(FakeClock, WaitForSleepersWaitsForTheNextSleepAfterAnAdvance) {
  FakeClock clock;
  CancelSource cancel;
  std::atomic<int> ticks{0};
  auto loop = std::async(std::launch::async, [&] {
    while (clock.Sleep(cancel.Get(), 1s) == Wake::kElapsed) ticks++;
  });
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; i++) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(ticks.load(), kRounds);  // every move woke one sleep; none fell between two

  // Due, signalled and stopped sleepers do not count.
  Signal signal;
  CancelSource other;
  auto signalled =
      std::async(std::launch::async, [&] { return clock.Sleep(Context(), 1h, &signal); });
  auto stopped = std::async(std::launch::async, [&] { return clock.Sleep(other.Get(), 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(3));
  signal.Notify();
  other.Cancel();
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(signalled.get(), Wake::kSignalled);
  EXPECT_EQ(stopped.get(), Wake::kStopped);
  cancel.Cancel();
  loop.get();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(SystemClock, SignalEndsASleep) {
  Signal signal;
  auto sleeper =
      std::async(std::launch::async, [&] { return SystemClock().Sleep(Context(), 1h, &signal); });
  signal.Notify();
  EXPECT_EQ(sleeper.get(), Wake::kSignalled);
  EXPECT_EQ(SystemClock().Sleep(Context(), 1ms), Wake::kElapsed);
}

TEST(Context, StopWakesSleepAtOnceAndReachesChildren) {
  CancelSource parent;
  CancelSource child(parent.Get());
  Context grandchild = child.Get().WithRequestId("req-1").WithTimeout(1h);
  auto start = std::chrono::steady_clock::now();
  auto sleeper =
      std::async(std::launch::async, [&] { return SystemClock().Sleep(grandchild, 1h); });
  parent.Cancel();
  EXPECT_EQ(sleeper.get(), Wake::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.RequestId(), "req-1");

  Context expired = Context().WithTimeout(1ms);
  EXPECT_EQ(SystemClock().Sleep(expired, 1h), Wake::kStopped);
  EXPECT_TRUE(IsTimeout(*expired.Err()));
  EXPECT_FALSE(Context().Done());
  EXPECT_FALSE(Context().Err().has_value());
}

// A source in the middle of a chain may be gone before the root is cancelled (its owner was
// destroyed first); the contexts derived from it still stop with the root.
TEST(Context, ChainStopsWithTheRootAfterAMiddleSourceIsGone) {
  CancelSource root;
  auto middle = std::make_unique<CancelSource>(root.Get());
  CancelSource leaf(middle->Get());
  Context leafCopy = leaf.Get().WithRequestId("req-2");
  middle.reset();
  EXPECT_FALSE(leaf.Get().Done());
  root.Cancel();
  EXPECT_TRUE(leaf.Get().Done());
  EXPECT_TRUE(leafCopy.Done());
  // A source cancelled by itself does not stop its parent.
  CancelSource otherRoot;
  CancelSource child(otherRoot.Get());
  child.Cancel();
  EXPECT_FALSE(otherRoot.Get().Done());
}

// An exchange ends by its own time-out or by the caller's deadline, whichever comes first.
TEST(Context, DeadlineOfTakesTheEarlier) {
  const SteadyTime before = std::chrono::steady_clock::now();
  const SteadyTime alone = DeadlineOf(Context(), std::chrono::seconds(5));
  EXPECT_GE(alone, before + std::chrono::seconds(5));
  EXPECT_LE(alone, std::chrono::steady_clock::now() + std::chrono::seconds(5));

  const SteadyTime soon = before + std::chrono::milliseconds(10);
  EXPECT_EQ(DeadlineOf(Context().WithDeadline(soon), std::chrono::seconds(5)), soon);
  const SteadyTime late = before + std::chrono::hours(1);
  const SteadyTime capped = DeadlineOf(Context().WithDeadline(late), std::chrono::seconds(5));
  EXPECT_LT(capped, late);
  EXPECT_GE(capped, before + std::chrono::seconds(5));
}

// A fake clock's readings are of their own type: neither comparable with a Context deadline nor
// with the real steady clock.
static_assert(!std::totally_ordered_with<Instant, SteadyTime>);
static_assert(!std::is_convertible_v<Instant, SteadyTime>);
static_assert(std::is_same_v<decltype(Instant() - Instant()), Duration>);

TEST(FakeClock, SteadyMovesWithTheFakeTimeOnly) {
  FakeClock clock;
  Instant start = clock.Steady();
  clock.Advance(90s);
  EXPECT_EQ(clock.Steady() - start, 90s);
}

TEST(Channel, BoundedAndClosable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context(), 2));
  int three = 3;
  EXPECT_FALSE(ch.TrySend(std::move(three)));  // full
  EXPECT_EQ(three, 3);                         // not taken
  EXPECT_EQ(*ch.Receive(Context()), 1);

  // Close wakes a blocked sender (it fails) and lets receivers drain, then end.
  ASSERT_TRUE(ch.TrySend(4));
  auto sender = std::async(std::launch::async, [&] { return ch.Send(Context(), 5); });
  EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
  ch.Close();
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(*ch.Receive(Context()), 2);
  EXPECT_EQ(*ch.Receive(Context()), 4);
  EXPECT_FALSE(ch.Receive(Context()).has_value());
  EXPECT_FALSE(ch.TrySend(6));

  Channel<std::string> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return empty.Receive(Context()); });
  EXPECT_EQ(receiver.wait_for(20ms), std::future_status::timeout);
  empty.Close();
  EXPECT_FALSE(receiver.get().has_value());
}

TEST(Channel, StopWakesBlockedReceiver) {
  Channel<int> ch(1);
  CancelSource cancel;
  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(cancel.Get()); });
  cancel.Cancel();
  EXPECT_FALSE(receiver.get().has_value());
  EXPECT_FALSE(ch.Receive(Context().WithTimeout(1ms)).has_value());
}

TEST(Uuid, Version4) {
  std::string a = NewUuid();
  EXPECT_TRUE(IsUuid(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, NewUuid());
  EXPECT_FALSE(IsUuid("not-a-uuid"));
}

}  // namespace
}  // namespace tarveloquin::base
