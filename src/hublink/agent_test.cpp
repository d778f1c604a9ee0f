#include "hublink/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "hublink/agent_fixture.hpp"

namespace tarveloquin::hublink {
namespace {

using namespace std::chrono_literals;
using fixture::Eventually;
using fixture::Rig;

// Nothing is dialled without an address and a token; a kick or the idle retry asks again.
TEST(HubAgent, WaitsForAddressUntilKickOrIdleRetry) {
  for (bool kick : {true, false}) {
    SCOPED_TRACE(kick ? "kick" : "idle retry");
    Rig r;
    r.url = "";
    r.Start();
    ASSERT_TRUE(r.clock.WaitForSleepers(2));  // the sampler and the idle wait
    EXPECT_EQ(r.Attempts(), 0u);
    {
      std::lock_guard lock(r.mu);
      r.url = "  wss://hub.test/v1/link  ";
    }
    if (kick) {
      r.agent->Kick();
    } else {
      r.clock.Advance(30s);
    }
    ASSERT_TRUE(Eventually([&] { return r.Attempts() == 1; }));
    ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
    EXPECT_EQ(r.agent->Status().url, "wss://hub.test/v1/link");
  }
}

// Advances the clock until the next dial (the count passes `n`) and returns the clock then.
// The pause is measured from the loop's sleep, so the clock moves only once it sleeps (it and
// the sampler are then the only sleepers).
base::Time StepToAttempt(Rig& r, std::size_t n, base::Duration skip) {
  EXPECT_TRUE(r.clock.WaitForSleepers(2));
  r.clock.Advance(skip);
  for (int i = 0; i < 400; i++) {
    if (Eventually([&] { return r.Attempts() > n; }, 20ms)) break;
    r.clock.Advance(1s);
  }
  std::lock_guard lock(r.mu);
  return r.attempts.size() > n ? r.attempts[n] : base::Time();
}

// Pauses grow from 2 s to 300 s, each within a quarter of its length; a session longer than 60 s
// starts them again at 2 s, a shorter one does not. A repeated error is logged once.
TEST(HubAgent, PausesGrowAndStartAgainAfterLongSession) {
  Rig r;
  std::atomic<bool> failing{true};
  r.answer =
      [&](platform::WebSocketRefused*) -> base::Result<std::unique_ptr<platform::WebSocket>> {
    if (failing.load()) return base::Fail(base::Error("connection refused"));
    return r.Connect();
  };
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.Attempts() == 1; }));
  auto check = [&](base::Time from, base::Time at, double pauseSec) {
    double gap = static_cast<double>(at.Sub(from).count()) / 1e9;
    EXPECT_GE(gap, 0.75 * pauseSec - 0.001) << "pause " << pauseSec;
    EXPECT_LE(gap, 1.25 * pauseSec + 1.001) << "pause " << pauseSec;
  };
  base::Time last;
  {
    std::lock_guard lock(r.mu);
    last = r.attempts[0];
  }
  const double pauses[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::size_t i = 0; i < std::size(pauses); i++) {
    auto skip = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(0.75 * pauses[i] - 1));
    base::Time at = StepToAttempt(r, i + 1, std::max(skip, base::Duration::zero()));
    check(last, at, pauses[i]);
    last = at;
  }
  EXPECT_EQ(r.LinesStartingWith("fleet hub: cannot reach the hub: connection refused; the gateway "
                                "runs as before and tries again"),
            1);

  // A session of 61 s: the next pause is 2 s again. The last failed dial must be over (its loop
  // asleep) before dials start to succeed.
  ASSERT_TRUE(r.clock.WaitForSleepers(2));
  failing = false;
  const std::size_t before = r.Attempts();
  StepToAttempt(r, before, 290s);
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  r.clock.Advance(61s);
  r.Socket(0)->Close();
  ASSERT_TRUE(Eventually([&] { return !r.agent->Status().connected; }));
  // The reader's or, when a beat was on its way, the writer's view of the closed connection.
  EXPECT_TRUE(r.agent->Status().lastError.starts_with("the link to the hub ended: fake: "))
      << r.agent->Status().lastError;
  base::Time ended = r.clock.Now();
  base::Time at = StepToAttempt(r, before + 1, 0s);
  check(ended, at, 2);

  // A session of 10 s keeps the pause growing: 4 s.
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  r.clock.Advance(10s);
  r.Socket(1)->Close();
  ASSERT_TRUE(Eventually([&] { return !r.agent->Status().connected; }));
  ended = r.clock.Now();
  failing = true;
  at = StepToAttempt(r, before + 2, 2s);
  check(ended, at, 4);

  // After a connection the same error is worth one more line.
  ASSERT_TRUE(Eventually([&] {
    return r.LinesStartingWith("fleet hub: cannot reach the hub: connection refused") == 2;
  }));
  EXPECT_EQ(r.LinesStartingWith("fleet hub: connected to hub.test"), 2);
}

// A hub that sends nothing, not even a ping, for 3 x BeatEvery loses the link; a ping counts.
TEST(HubAgent, SilentHubIsDroppedAfterThreeBeats) {
  Rig r;
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.Socket(0) != nullptr; }));
  auto s = r.Socket(0);
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("hello").size() == 1; }));
  ASSERT_TRUE(r.clock.WaitForSleepers(4));  // sampler, beat, log flush, silence watch
  r.clock.Advance(80s);
  s->PingFromHub();
  r.clock.Advance(30s);  // 110 s: 90 s after the start, but only 30 s after the ping
  EXPECT_FALSE(Eventually([&] { return s->Closed(); }, 100ms));
  EXPECT_TRUE(r.agent->Status().connected);
  r.clock.Advance(60s);  // 90 s after the ping
  ASSERT_TRUE(Eventually([&] { return s->Closed(); }));
  ASSERT_TRUE(Eventually([&] { return !r.agent->Status().connected; }));
  EXPECT_EQ(r.agent->Status().lastError,
            "the link to the hub ended: nothing came from the hub for 1m30s");
  // Beats went out meanwhile, about every 30 s.
  EXPECT_GE(s->FramesOf("beat").size(), 1u);
}

// A watch samples at its interval even when the hub renews it more often than that; a "watch"
// without data ends it.
TEST(HubAgent, WatchSamplesAtItsIntervalAndEndsWithoutData) {
  Rig r;
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.Socket(0) != nullptr; }));
  auto s = r.Socket(0);
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("hello").size() == 1; }));
  int id = 0;
  // Sends `frame`, then waits until it was handled (a history request after it is answered).
  auto handled = [&](const std::string& frame) {
    s->Send(frame);
    s->Send(fmt::format(R"({{"t":"history","id":{}}})", ++id));
    return Eventually(
        [&] { return s->FramesOf("history").size() == static_cast<std::size_t>(id); });
  };
  for (int i = 0; i < 10; i++) {  // 5 s, renewed every 500 ms
    ASSERT_TRUE(handled(R"({"t":"watch","d":{"everyMs":1000,"forSec":60}})"));
    ASSERT_TRUE(r.clock.WaitForSleepers(4));  // sampler, beat, log flush, silence watch
    r.clock.Advance(500ms);
  }
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("sample").size() >= 4; }))
      << s->FramesOf("sample").size();

  ASSERT_TRUE(handled(R"({"t":"watch"})"));
  const std::size_t samples = s->FramesOf("sample").size();
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(r.clock.WaitForSleepers(4));
    r.clock.Advance(1s);
  }
  ASSERT_TRUE(r.clock.WaitForSleepers(4));
  EXPECT_EQ(s->FramesOf("sample").size(), samples);
}

// A frame that cannot be written ends the session with the writer's error.
TEST(HubAgent, FailedWriteEndsTheLink) {
  Rig r;
  r.answer =
      [&](platform::WebSocketRefused*) -> base::Result<std::unique_ptr<platform::WebSocket>> {
    auto ws = r.Connect();
    r.Socket(0)->failWrites = true;
    return ws;
  };
  r.Start();
  ASSERT_TRUE(Eventually([&] { return !r.agent->Status().lastError.empty(); }));
  EXPECT_EQ(r.agent->Status().lastError, "the link to the hub ended: fake: write timed out");
  EXPECT_TRUE(r.Socket(0)->Closed());
}

// Log lines travel in frames of at most 100 every 250 ms; 1000 may wait, the next is dropped and
// the stream goes on; a long message is cut to 2000 bytes and "…".
TEST(HubAgent, LogStreamBatchesCutsAndDrops) {
  Rig r;
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.Socket(0) != nullptr; }));
  auto s = r.Socket(0);
  s->Send(R"({"t":"logs","d":{"level":"info","forSec":60}})");
  s->Send(R"({"t":"history","id":1})");  // answered once the "logs" frame was handled
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("history").size() == 1; }));

  r.log->Log("info", std::string(3000, 'x'));
  r.log->Log("debug", "below the stream's level");
  for (int i = 1; i <= 1000; i++) r.log->Log("warning", fmt::format("line {}", i));
  // The clock moves once the session's tasks sleep: sampler, beat, log flush, silence watch.
  ASSERT_TRUE(r.clock.WaitForSleepers(4));
  r.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("log").size() == 10; }));
  auto frames = s->FramesOf("log");
  std::vector<std::string> messages;
  for (const auto& f : frames) {
    EXPECT_LE(f.d["lines"].size(), 100u);
    for (const auto& l : f.d["lines"]) messages.push_back(l["m"].get<std::string>());
  }
  ASSERT_EQ(messages.size(), 1000u);
  EXPECT_EQ(messages.front(), std::string(2000, 'x') + "…");
  EXPECT_EQ(messages[1], "line 1");
  EXPECT_EQ(messages.back(), "line 999");  // "line 1000" found 1000 lines waiting

  r.log->Log("error", "after");
  ASSERT_TRUE(r.clock.WaitForSleepers(4));
  r.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("log").size() == 11; }));
  auto last = s->FramesOf("log").back();
  ASSERT_EQ(last.d["lines"].size(), 1u);
  EXPECT_EQ(last.d["lines"][0]["m"], "after");
  EXPECT_EQ(last.d["lines"][0]["level"], "error");

  // A negative span ends the stream at once.
  s->Send(R"({"t":"logs","d":{"level":"debug","forSec":-5}})");
  s->Send(R"({"t":"history","id":2})");
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("history").size() == 2; }));
  r.log->Log("error", "not streamed");
  ASSERT_TRUE(r.clock.WaitForSleepers(4));
  r.clock.Advance(250ms);
  r.clock.Advance(250ms);
  EXPECT_FALSE(Eventually([&] { return s->FramesOf("log").size() > 11; }, 100ms));
}

}  // namespace
}  // namespace tarveloquin::hublink
