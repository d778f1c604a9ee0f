#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(FakeClock, SleepUntilCountsFromTheTargetTime) {
  FakeClock clock;
  Time target = clock.Now().Add(10s);
  clock.Advance(4s);  // time moves between reading the clock and going to sleep
  auto sleeper = std::async(std::launch::async, [&] { return clock.SleepUntil(Context(), target); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(6s);
  EXPECT_EQ(sleeper.get(), Wake::kElapsed);
  EXPECT_EQ(clock.SleepUntil(Context(), target), Wake::kElapsed);  // already past
}

TEST(FakeClock, SignalAndStopEndASleepEarly) {
  FakeClock clock;
  Signal signal;
  auto signalled = std::async(std::launch::async, [&] { return clock.Sleep(Context(), 1h, &signal); });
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

TEST(SystemClock, SignalEndsASleep) {
  Signal signal;
  auto sleeper = std::async(std::launch::async,
                            [&] { return SystemClock().Sleep(Context(), 1h, &signal); });
  signal.Notify();
  EXPECT_EQ(sleeper.get(), Wake::kSignalled);
  EXPECT_EQ(SystemClock().Sleep(Context(), 1ms), Wake::kElapsed);
}

TEST(Context, StopWakesSleepAtOnceAndReachesChildren) {
  CancelSource parent;
  CancelSource child(parent.Get());
  Context grandchild = child.Get().WithRequestId("req-1").WithTimeout(1h);
  auto start = std::chrono::steady_clock::now();
  auto sleeper = std::async(std::launch::async, [&] { return Sleep(grandchild, 1h); });
  parent.Cancel();
  EXPECT_FALSE(sleeper.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.RequestId(), "req-1");

  Context expired = Context().WithTimeout(1ms);
  EXPECT_FALSE(Sleep(expired, 1h));
  EXPECT_TRUE(IsTimeout(*expired.Err()));
  EXPECT_FALSE(Context().Done());
  EXPECT_FALSE(Context().Err().has_value());
}

TEST(Channel, BoundedAndClosable) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context(), 2));
  int three = 3;
  EXPECT_FALSE(ch.TrySend(std::move(three)));  // full
  EXPECT_EQ(three, 3);                        // not taken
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
