#include "screen/helper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "screen/test_relay.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::screen {
namespace {

using namespace std::chrono_literals;

// A desktop whose picture the test paints (one shade everywhere) and whose capture it can make
// fail; the injector counts the pointer moves and keeps the last x.
struct FakeDesktopState {
  std::mutex mu;
  int shade = 0;
  bool failing = false;
  int captures = 0;
  int moves = 0;
  double lastX = -1;
};

class FakeCapturer final : public Capturer {
 public:
  explicit FakeCapturer(FakeDesktopState& s) : s_(s) {}
  base::Result<Picture> Capture() override {
    std::lock_guard lock(s_.mu);
    ++s_.captures;
    if (s_.failing) return base::Fail("the screen's picture cannot be read: locked");
    Picture p = Picture::Sized(64, 48);
    std::fill(p.pix.begin(), p.pix.end(), static_cast<std::uint8_t>(s_.shade));
    return p;
  }
  void Close() override {}

 private:
  FakeDesktopState& s_;
};

class FakeInjector final : public Injector {
 public:
  explicit FakeInjector(FakeDesktopState& s) : s_(s) {}
  void Button(int, bool) override {}
  void Key(std::string_view, bool) override {}
  void Move(double x, double) override {
    std::lock_guard lock(s_.mu);
    ++s_.moves;
    s_.lastX = x;
  }
  void Text(std::string_view) override {}
  void Wheel(std::int64_t) override {}

 private:
  FakeDesktopState& s_;
};

// One helper session against the relay on a fake clock, with helpers to step its ticks.
class ScreenHelperSession : public ::testing::Test {
 protected:
  void StartSession(bool failFirstCapture = false) {
    desk_.failing = failFirstCapture;
    helper_.url = relay_.Url();
    helper_.os = "linux";
    helper_.user = "anna";
    helper_.key = "k3y";
    helper_.clock = &clock_;
    helper_.open = [this]() -> base::Result<Desktop> {
      return Desktop{std::make_unique<FakeCapturer>(desk_), std::make_unique<FakeInjector>(desk_)};
    };
    thread_ = std::thread([this] { result_ = helper_.Session(cancel_.Get()); });
    ASSERT_TRUE(relay_.WaitForReceived(1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  void TearDown() override {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Sends `m`, then a move with a new x, and waits until the move was applied: the reader has
  // handled `m` by then.
  void Say(std::string_view type) {
    ASSERT_TRUE(relay_.Send(Message{.t = std::string(type)}));
    double x = ++probes_ / 1000.0;
    ASSERT_TRUE(relay_.Send(Message{.t = std::string(kMove), .x = x}));
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      std::lock_guard lock(desk_.mu);
      return desk_.lastX == x;
    }));
  }
  // Lets the frame loop run `n` ticks, then counts the frames the relay has.
  std::size_t Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(200ms);
      EXPECT_TRUE(clock_.WaitForSleepers(1));
    }
    std::this_thread::sleep_for(20ms);  // a frame written is read by the relay shortly after
    return relay_.Frames();
  }
  void Paint(int shade) {
    std::lock_guard lock(desk_.mu);
    desk_.shade = shade;
  }

  TestRelay relay_;
  FakeDesktopState desk_;
  base::FakeClock clock_;
  Helper helper_;
  base::CancelSource cancel_;
  std::thread thread_;
  base::Status result_;
  int probes_ = 0;
};

TEST_F(ScreenHelperSession, HelloThenFramesPacedByStartAndAck) {
  StartSession();
  auto hello = ParseMessage(relay_.Received()[0].data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Message{.t = "hello", .os = "linux", .user = "anna", .w = 64, .h = 48}));
  EXPECT_EQ(relay_.KeyHeader(), "k3y");

  Say(kMove);  // input before "start" is applied
  EXPECT_EQ(Ticks(10), 0U) << "nothing before start";

  Say(kStart);
  EXPECT_EQ(Ticks(1), 1U);
  auto frames = relay_.Received();
  EXPECT_TRUE(frames.back().binary);
  EXPECT_EQ(frames.back().data.substr(0, 8), std::string("\0\0\0\x40\0\0\0\x30", 8));

  Paint(1);
  EXPECT_EQ(Ticks(5), 1U) << "one frame outstanding";
  Say(kAck);
  EXPECT_EQ(Ticks(1), 2U) << "the ack lets the next one go";
  Say(kAck);
  Say(kAck);  // an ack without a frame outstanding changes nothing
  Paint(2);
  EXPECT_EQ(Ticks(1), 3U);

  // No ack: the next frame waits until more than 3 s have passed since the last.
  Paint(3);
  EXPECT_EQ(Ticks(15), 3U);  // 3.0 s
  EXPECT_EQ(Ticks(1), 4U);   // 3.2 s

  // An unchanged screen, acknowledged at once, is sent again only after 5 s.
  Say(kAck);
  EXPECT_EQ(Ticks(24), 4U);  // 4.8 s
  EXPECT_EQ(Ticks(1), 5U);   // 5.0 s

  // "stop" and a later "start": the next tick sends even though nothing changed.
  Say(kAck);
  Say(kStop);
  EXPECT_EQ(Ticks(2), 5U);
  Say(kStart);
  EXPECT_EQ(Ticks(1), 6U);

  // Failing captures skip ticks without a word; frames resume when capturing works again.
  Say(kAck);
  {
    std::lock_guard lock(desk_.mu);
    desk_.failing = true;
    desk_.shade = 9;
  }
  EXPECT_EQ(Ticks(3), 6U);
  {
    std::lock_guard lock(desk_.mu);
    desk_.failing = false;
  }
  EXPECT_EQ(Ticks(1), 7U);
  EXPECT_EQ(relay_.Received().size(), 8U) << "nothing but the hello and frames";

  relay_.Drop();
  thread_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Message(), "the connection to the gateway's service ended");
}

TEST_F(ScreenHelperSession, AFailedFirstCaptureIsToldAndNothingElseHappens) {
  StartSession(/*failFirstCapture=*/true);
  auto hello = ParseMessage(relay_.Received()[0].data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Message{.t = "hello",
                             .os = "linux",
                             .user = "anna",
                             .why = "the screen's picture cannot be read: locked"}));
  {
    std::lock_guard lock(desk_.mu);
    desk_.failing = false;
  }
  ASSERT_TRUE(relay_.Send(Message{.t = "start"}));
  ASSERT_TRUE(relay_.Send(Message{.t = "move", .x = 0.5}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Ticks(5), 0U);
  std::lock_guard lock(desk_.mu);
  EXPECT_EQ(desk_.moves, 0);
  EXPECT_EQ(desk_.captures, 1);
}

TEST_F(ScreenHelperSession, TheEndOfTheContextEndsTheSessionWithoutAnError) {
  StartSession();
  cancel_.Cancel();
  thread_.join();
  EXPECT_TRUE(result_);
}

TEST(ScreenHelper, RunRetriesAnUnreachableServiceAndSaysWhy) {
  int port = tarveloquin::testing::FreePort();
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> logs;
  Helper helper{.url = fmt::format("ws://127.0.0.1:{}/api/screen/helper", port),
                .logf =
                    [&](std::string_view m) {
                      std::lock_guard lock(mu);
                      logs.emplace_back(m);
                    },
                .clock = &clock};
  base::CancelSource cancel;
  std::thread run([&] { helper.Run(cancel.Get()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Cancel();
  run.join();
  ASSERT_EQ(logs.size(), 2U);
  EXPECT_TRUE(logs[0].starts_with("screen helper: the gateway's service is not reachable at ws://"))
      << logs[0];
  EXPECT_TRUE(logs[0].ends_with("; trying again")) << logs[0];
}

TEST(ScreenHelper, UrlFromTheApiAddress) {
  EXPECT_EQ(HelperUrl("http://127.0.0.1:8787"), "ws://127.0.0.1:8787/api/screen/helper");
  EXPECT_EQ(HelperUrl("https://127.0.0.1:8787//"), "wss://127.0.0.1:8787/api/screen/helper");
}

}  // namespace
}  // namespace tarveloquin::screen
