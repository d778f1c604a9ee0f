#include "protocols/linkstream/lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::linkstream {
namespace {

// What the fake ports saw, shared by every stream one opener made.
struct PortLog {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> failOpen{false};
  std::atomic<int> failed{0};              // frames written and left unanswered
  std::atomic<bool> breakNext{false};      // the next failed exchange finds the port itself broken
  std::atomic<long long> owedMs{0};        // the quiet time the last opened stream was told it owes
  std::atomic<long long> begunOwingUs{0};  // what the last Begin owed the line
  std::atomic<bool> silent{false};         // the device does not answer
  // When set, a close waits until it is released.
  std::shared_future<void> closeGate;
};

class GatedStream final : public Stream {
 public:
  explicit GatedStream(PortLog& log) : log_(log) {}
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (log_.closeGate.valid()) log_.closeGate.wait();
    ++log_.closes;
  }
  bool IsSerial() const override { return true; }
  void Begin(const base::Context&, base::Duration) override {
    log_.begunOwingUs = std::chrono::duration_cast<std::chrono::microseconds>(owed_).count();
    owed_ = {};  // settles
    replied_ = false;
  }
  // A frame goes out: until a reply answers it, the line is out of step.
  base::Status Write(const base::Context&, ByteView) override {
    ++log_.failed;
    owed_ = std::chrono::milliseconds(500);
    replied_ = false;  // the tests' exchanges write one frame each, some without a Begin
    if (log_.breakNext.exchange(false)) broken_ = true;
    return {};
  }
  base::Result<std::size_t> Read(const base::Context&, std::span<std::uint8_t>) override {
    return base::Fail("nothing to read");
  }
  void Answered() override {
    --log_.failed;
    owed_ = {};
    replied_ = true;
  }
  base::Duration Unsettled() const override { return owed_; }
  void Owe(base::Duration quiet) override {
    owed_ = quiet;
    log_.owedMs = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
  }
  void Excuse(base::Duration quiet) override { owed_ = quiet; }
  bool Broken() const override { return broken_; }
  bool NotAnswered() const override { return log_.silent && owed_ > base::Duration::zero(); }
  bool Heard() const override { return !log_.silent; }
  bool Replied() const override { return replied_; }

 private:
  PortLog& log_;
  bool replied_ = false;
  bool closed_ = false;
  bool broken_ = false;
  base::Duration owed_{};
};

Lines::Opener LogOpener(PortLog& log) {
  return [&log](std::string_view port,
                const platform::SerialSettings&) -> base::Result<std::unique_ptr<Stream>> {
    if (log.failOpen) return base::Failf("open {}: no such device", port);
    ++log.opens;
    return std::make_unique<GatedStream>(log);
  };
}

constexpr platform::SerialSettings k9600{.baud = 9600};

TEST(SharedLines, UsersOfOnePortNeverOverlap) {
  PortLog log;
  auto lines = std::make_shared<Lines>(LogOpener(log));
  constexpr int kUsers = 4;
  constexpr int kExchanges = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  // Every user takes the port before any exchange starts, as the devices of a run do.
  std::vector<std::unique_ptr<LineUser>> taken;
  for (int u = 0; u < kUsers; ++u) {
    auto line = lines->Take("/dev/ttyS9", k9600);
    ASSERT_TRUE(line);
    taken.push_back(std::make_unique<LineUser>(lines, std::move(*line)));
  }
  std::vector<std::thread> users;
  for (auto& user : taken) {
    users.emplace_back([&, line = std::move(user)] {
      for (int i = 0; i < kExchanges; ++i) {
        auto st = (*line)->Do(base::Context(), [&](LineHold&) -> base::Status {
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
          ++done;
          return {};
        });
        ASSERT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), kUsers * kExchanges);
  EXPECT_EQ(log.opens.load(), 1);   // one port for every user
  EXPECT_EQ(log.closes.load(), 1);  // closed by the last release
  EXPECT_EQ(lines->Size(), 0u);
}

TEST(SharedLines, OtherSettingsFailNamingBoth) {
  PortLog log;
  Lines lines(LogOpener(log));
  auto first = lines.Take("/dev/ttyS1", {.baud = 9600, .parity = platform::Parity::kEven});
  ASSERT_TRUE(first);
  auto second = lines.Take("/dev/ttyS1", {.baud = 19200});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "serial port /dev/ttyS1 is already in use with 9600 8E1; all devices on one port "
            "must use the same line settings (this device has 19200 8N1)");
  // The same settings share the line; another port is a line of its own.
  auto same = lines.Take("/dev/ttyS1", {.baud = 9600, .parity = platform::Parity::kEven});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), first->get());
  auto other = lines.Take("/dev/ttyS2", {.baud = 19200});
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(lines.Size(), 2u);
}

TEST(SharedLines, LastReleaseClosesAndABrokenPortReopens) {
  PortLog log;
  Lines lines(LogOpener(log));
  auto a = lines.Take("/dev/ttyS1", k9600);
  auto b = lines.Take("/dev/ttyS1", k9600);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->Open());  // opened by the first exchange, not by the take
  ASSERT_TRUE((*a)->Do(base::Context(), [](LineHold&) -> base::Status { return {}; }));
  EXPECT_TRUE((*b)->Open());
  auto drop = [](LineHold& h) -> base::Status {
    const std::uint8_t frame[] = {1};
    (void)h.stream.Write(base::Context(), frame);
    h.drop = true;
    return {};
  };
  // An exchange that leaves the line out of step (a silent or garbled station) leaves a frame
  // unanswered, so the next exchange settles it; the port stays open for the other station.
  ASSERT_TRUE((*b)->Do(base::Context(), drop));
  EXPECT_EQ(log.failed.load(), 1);
  EXPECT_EQ(log.closes.load(), 0);
  EXPECT_TRUE((*a)->Open());
  // A port that failed itself is closed; the next exchange opens it again.
  log.breakNext = true;
  ASSERT_TRUE((*b)->Do(base::Context(), drop));
  EXPECT_EQ(log.closes.load(), 1);
  EXPECT_FALSE((*a)->Open());
  ASSERT_TRUE((*a)->Do(base::Context(), [](LineHold&) -> base::Status { return {}; }));
  EXPECT_EQ(log.opens.load(), 2);

  lines.Release(*a);
  EXPECT_TRUE((*b)->Open());  // one user left
  lines.Release(*b);
  EXPECT_FALSE((*b)->Open());
  EXPECT_EQ(log.closes.load(), 2);
  EXPECT_EQ(lines.Size(), 0u);
  // A released line kept past its release opens no second handle of the port.
  auto stale = (*b)->Do(base::Context(), [](LineHold&) -> base::Status { return {}; });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "serial port /dev/ttyS1 was released");
  EXPECT_EQ(log.opens.load(), 2);

  // A failed open is the exchange's error and opens nothing.
  log.failOpen = true;
  auto c = lines.Take("/dev/ttyS1", k9600);
  ASSERT_TRUE(c);
  bool ran = false;
  auto st = (*c)->Do(base::Context(), [&](LineHold&) -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /dev/ttyS1: no such device");
  EXPECT_FALSE(ran);
}

// A port that closed while a reply may still be on its way (its last user gave it back after a
// time-out) settles first when it opens again: the late reply must not answer the next request.
TEST(SharedLines, APortClosedUnsettledSettlesWhenItOpensAgain) {
  PortLog log;
  Lines lines(LogOpener(log));
  auto a = lines.Take("/dev/ttyS2", k9600);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Do(base::Context(), [](LineHold& h) -> base::Status {
    const std::uint8_t frame[] = {1};
    (void)h.stream.Write(base::Context(), frame);
    h.drop = true;
    return {};
  }));
  lines.Release(*a);
  EXPECT_EQ(log.closes.load(), 1);
  auto again = lines.Take("/dev/ttyS2", k9600);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Do(base::Context(), [](LineHold& h) -> base::Status {
    h.stream.Begin(base::Context(), std::chrono::seconds(1));
    return {};
  }));
  EXPECT_EQ(log.owedMs.load(), 500);
  lines.Release(*again);

  // A settled port owes nothing when it opens again.
  log.owedMs = 0;
  auto third = lines.Take("/dev/ttyS2", k9600);
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->Do(base::Context(), [](LineHold&) -> base::Status { return {}; }));
  EXPECT_EQ(log.owedMs.load(), 0);
  lines.Release(*third);
}

// A station whose replies name it, left unanswered, may still answer late: only it (and any
// exchange that names no station) waits for the settle time, outside the line; the line's other
// stations go on at once, owing the line only a short quiet time. A caller whose deadline comes
// before the wait ends fails at once with a time-out.
TEST(SharedLines, OnlyTheStationThatMayAnswerLateWaits) {
  using Steady = std::chrono::steady_clock;
  auto unanswered = [](LineHold& h) -> base::Status {
    const std::uint8_t frame[] = {1};
    return h.stream.Write(base::Context(), frame);
  };
  auto answered = [](LineHold& h) -> base::Status {
    h.stream.Begin(base::Context(), std::chrono::seconds(1));
    const std::uint8_t frame[] = {1};
    (void)h.stream.Write(base::Context(), frame);
    h.stream.Answered();
    return {};
  };
  struct Case {
    std::string name;
    std::optional<int> station;
    bool waits;
    bool named = true;   // station 5's late answer would name it
    bool spoke = false;  // station 5 sent a whole frame that did not answer the request
  };
  const Case cases[] = {{"another station", 6, false},
                        {"the station itself", 5, true},
                        {"an exchange naming no station", std::nullopt, true},
                        {"another station, the late answer naming none", 6, false, false},
                        {"another station, after station 5 spoke", 6, false, true, true},
                        {"the station itself, after it spoke", 5, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortLog log;
    Lines lines(LogOpener(log));
    auto line = lines.Take("/dev/ttyS4", k9600);
    ASSERT_TRUE(line);
    // Station 5's frame goes unanswered.
    const auto failedAt = Steady::now();
    ASSERT_TRUE((*line)->Do(
        base::Context(),
        [&](LineHold& h) {
          h.lateNamed = c.named;
          h.spoke = c.spoke;
          return unanswered(h);
        },
        5));
    // A deadline before the wait ends: a time-out at once, nothing sent.
    const int before = log.failed.load();
    auto early = (*line)->Do(base::Context().WithTimeout(std::chrono::milliseconds(100)), answered,
                             c.station);
    EXPECT_EQ(!early, c.waits);
    if (!c.waits) {
      EXPECT_LT(Steady::now() - failedAt, std::chrono::milliseconds(400));
      // The other station's frame goes out once the line has been quiet for an answer just
      // after the time-out; for the whole settle time when the late answer could pass for its
      // own; after the inter-frame gap alone when station 5 has spoken.
      base::Duration quiet = c.named ? QuietForOthers(k9600, std::chrono::milliseconds(500))
                                     : base::Duration(std::chrono::milliseconds(500));
      if (c.spoke) quiet = base::Duration::zero();
      EXPECT_EQ(log.begunOwingUs.load(),
                std::chrono::duration_cast<std::chrono::microseconds>(quiet).count());
      lines.Release(*line);
      continue;
    }
    ASSERT_FALSE(early);
    EXPECT_TRUE(base::IsTimeout(early.error())) << early.error().Message();
    EXPECT_EQ(early.error().Message(),
              "/dev/ttyS4: the line settles until a late answer can no longer come");
    EXPECT_EQ(log.failed.load(), before);
    ASSERT_TRUE((*line)->Do(base::Context(), answered, c.station));
    EXPECT_GE(Steady::now() - failedAt, std::chrono::milliseconds(495));
    lines.Release(*line);
  }
}

// A device that does not answer gives its hold back, whatever its client made of the silence; a
// device that answered, or answered garbled, keeps it unless its client gives it back. A garbled
// reply costs the others what a silence costs.
TEST(SharedLines, ADeviceThatDoesNotAnswerGivesItsHoldBack) {
  struct Case {
    std::string name;
    bool silent;      // nothing came after the frame until the wait ran out
    bool answered;    // a reply answered the frame
    bool clientDrop;  // the client gave its hold back itself
    bool gaveBack;
  };
  const Case cases[] = {{"silent", true, false, false, true},
                        {"answered", false, true, false, false},
                        {"garbled", false, false, false, false},
                        {"garbled, dropped by the client", false, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortLog log;
    log.silent = c.silent;
    Lines lines(LogOpener(log));
    auto line = lines.Take("/dev/ttyS4", k9600);
    ASSERT_TRUE(line);
    // Another device holds the line too: alone on it, a silence costs no one.
    auto other = lines.Take("/dev/ttyS4", k9600);
    ASSERT_TRUE(other);
    LineOutcome outcome{.gaveBack = !c.gaveBack};
    ASSERT_TRUE((*line)->Do(
        base::Context(),
        [&](LineHold& h) -> base::Status {
          const std::uint8_t frame[] = {1};
          (void)h.stream.Write(base::Context(), frame);
          if (c.answered) h.stream.Answered();
          h.drop = c.clientDrop;
          return {};
        },
        std::nullopt, &outcome));
    EXPECT_EQ(outcome.gaveBack, c.gaveBack);
    // Its silence cost the others its exchange and the settle it left them.
    if (!c.answered) {
      EXPECT_GE(outcome.silentCost, std::chrono::milliseconds(500));
    } else {
      EXPECT_EQ(outcome.silentCost, base::Duration::zero());
    }
    EXPECT_EQ(log.closes.load(), 0);  // the port stays open for the line's other devices
    lines.Release(*line);
    lines.Release(*other);
  }
}

// A client over a line of the test's table whose one exchange writes a frame and reads nothing.
class Asker final : public StreamOrLine {
 public:
  explicit Asker(std::shared_ptr<Lines> lines, std::optional<int> station = std::nullopt)
      : StreamOrLine("asker", {.mode = "serial",
                               .serialPort = "/dev/ttyS4",
                               .serial = k9600,
                               .lines = std::move(lines)}),
        station_(station) {}
  base::Status Ask(const base::Context& ctx, bool answer = false) {
    return Run(
        ctx,
        [&](LineHold& h) -> base::Status {
          const std::uint8_t frame[] = {1};
          auto st = h.stream.Write(ctx, frame);
          if (answer) h.stream.Answered();
          return st;
        },
        station_);
  }

 private:
  std::optional<int> station_;
};

// A table of fake ports whose port another device holds too: alone on its line, a silent device
// costs no one.
struct SharedPort {
  explicit SharedPort(bool silent) { log.silent = silent; }
  PortLog log;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>(LogOpener(log));
  LineUser other{lines, lines->Take("/dev/ttyS4", k9600).value()};
};

// A device not heard twice in a row (silent, or garbled here) takes the line again only once the
// others have had nine times what its silence cost them (its exchange and the 500 ms settle it
// left): an exchange before then fails at once, sending nothing. One silence after an answer is
// not held back.
TEST(SharedLines, ASilentDeviceTakesAtMostATenthOfTheLine) {
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "garbled");
    SharedPort port(silent);
    PortLog& log = port.log;
    auto& lines = port.lines;
    Asker asker(lines);
    ASSERT_TRUE(asker.Ask(base::Context()));
    EXPECT_EQ(asker.Connected(), !silent);  // a silent device gave its hold back
    ASSERT_TRUE(asker.Ask(base::Context()));
    const int sent = log.failed.load();
    EXPECT_EQ(sent, 2);
    auto next = asker.Ask(base::Context());
    ASSERT_FALSE(next);
    EXPECT_TRUE(base::IsTimeout(next.error()));
    EXPECT_EQ(next.error().Message(),
              "asker: the device did not answer; the line's other devices have their turn first");
    // A new client of the device (its poller's reconnect) finds it too.
    Asker again(lines);
    EXPECT_FALSE(again.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), sent);
  }
  // Alone on its line, a silent device is asked again at once.
  PortLog log;
  log.silent = true;
  Asker alone(std::make_shared<Lines>(LogOpener(log)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(alone.Ask(base::Context()));
  EXPECT_FALSE(alone.Connected());
  EXPECT_EQ(log.failed.load(), 3);
}

// Only silences in a row hold a device back: one that answers between them (a device answering
// every other request) is asked every time; a garbled reply is no answer.
TEST(SharedLines, OnlySilencesInARowHoldADeviceBack) {
  enum Reply { kSilent, kGarbled, kAnswer };
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    bool heldBack;  // the exchange after them fails without sending
  };
  const Case cases[] = {
      {"silent twice", {kSilent, kSilent}, true},
      {"silent, then garbled", {kSilent, kGarbled}, true},
      {"garbled twice", {kGarbled, kGarbled}, true},
      {"an answer between garbled replies", {kGarbled, kAnswer, kGarbled}, false},
      {"answering every other request", {kSilent, kAnswer, kSilent, kAnswer, kSilent}, false},
      {"silent twice after answers", {kAnswer, kGarbled, kAnswer, kSilent, kSilent}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPort port(false);
    PortLog& log = port.log;
    Asker asker(port.lines);
    int sent = 0;
    for (const Reply r : c.replies) {
      log.silent = r == kSilent;
      ASSERT_TRUE(asker.Ask(base::Context(), r == kAnswer));
      ++sent;
    }
    log.silent = true;
    const auto next = asker.Ask(base::Context());
    EXPECT_EQ(!next, c.heldBack);
    const int unanswered =
        static_cast<int>(std::count(c.replies.begin(), c.replies.end(), kSilent) +
                         std::count(c.replies.begin(), c.replies.end(), kGarbled));
    EXPECT_EQ(log.failed.load(), unanswered + (c.heldBack ? 0 : 1));
  }
}

// The rule on a fake clock, for what a client may make of an exchange: a device that is not
// heard twice in a row (no byte after its frame; or bytes that never made a reply: a garbled
// reply, noise, another station's late answer) is asked again only once ten times what one
// silence cost (its exchange and the 500 ms settle) has passed, is held back again at its next
// silence, and a reply ends it; whether its client names the station or not.
TEST(SharedLines, ADeviceNotHeardIsAskedAgainAfterItsTurn) {
  struct Case {
    std::string name;
    bool silent;  // no byte came; else bytes that made no reply
    std::optional<int> station;
  };
  const Case cases[] = {{"silent, station named", true, 3},
                        {"silent, no station", true, std::nullopt},
                        {"garbled or late, station named", false, 3},
                        {"garbled or late, no station", false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortLog log;
    log.silent = c.silent;
    base::FakeClock clock;
    auto lines = std::make_shared<Lines>(LogOpener(log), &clock);
    LineUser other{lines, lines->Take("/dev/ttyS4", k9600).value()};
    Asker asker(lines, c.station);
    ASSERT_TRUE(asker.Ask(base::Context()));
    ASSERT_TRUE(asker.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), 2);
    auto held = asker.Ask(base::Context());
    ASSERT_FALSE(held);
    EXPECT_TRUE(base::IsTimeout(held.error()));
    // Nine times its cost for the others, and its own.
    clock.Advance(std::chrono::milliseconds(4500));
    EXPECT_FALSE(asker.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), 2);
    clock.Advance(std::chrono::milliseconds(1100));
    EXPECT_TRUE(asker.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), 3);
    // Still not heard: held back again at once.
    EXPECT_FALSE(asker.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), 3);
    // A reply ends it: one silence after it costs nothing more.
    clock.Advance(std::chrono::seconds(6));
    EXPECT_TRUE(asker.Ask(base::Context(), true));
    EXPECT_TRUE(asker.Ask(base::Context()));
    EXPECT_TRUE(asker.Ask(base::Context()));
    EXPECT_EQ(log.failed.load(), 5);
  }
}

// Silent devices of one line, each asking from its own task at once beside a device that holds the
// line: each is held back after its second silence, and none of them is asked again before its
// turn.
TEST(SharedLines, SilentDevicesAskingAtOnce) {
  SharedPort port(true);
  PortLog& log = port.log;
  auto& lines = port.lines;
  constexpr int kDevices = 4;
  std::vector<std::thread> tasks;
  std::atomic<int> heldBack{0};
  for (int d = 0; d < kDevices; ++d) {
    tasks.emplace_back([&, d] {
      Asker asker(lines, d);
      for (int i = 0; i < 20; ++i) {
        if (!asker.Ask(base::Context())) ++heldBack;
      }
    });
  }
  for (auto& t : tasks) t.join();
  // Every device went out twice.
  EXPECT_EQ(log.failed.load(), 2 * kDevices);
  EXPECT_EQ(heldBack.load() + log.failed.load(), kDevices * 20);
}

// Two devices silent on one line take turns: the second is asked again only once the others have
// had nine times its silence after the first one's turn, so together they take a tenth of the
// line, not a tenth each.
TEST(SharedLines, SilentDevicesTakeTurnsOnTheirTenth) {
  PortLog log;
  base::FakeClock clock;
  Lines lines(LogOpener(log), &clock);
  const base::Duration cost = std::chrono::milliseconds(100);
  for (const char* who : {"a", "b"}) {
    lines.NoteSilent("/dev/ttyS4", who, cost);
    lines.NoteSilent("/dev/ttyS4", who, cost);
  }
  const base::Instant a = lines.SilentUntil("/dev/ttyS4", "a");
  const base::Instant b = lines.SilentUntil("/dev/ttyS4", "b");
  EXPECT_GE(a, clock.Steady() + 8 * cost);
  EXPECT_EQ(b - a, (kSilentShare + 1) * cost);
  // Another port's silent device has its own turn.
  lines.NoteSilent("/dev/ttyS5", "a", cost);
  lines.NoteSilent("/dev/ttyS5", "a", cost);
  EXPECT_LT(lines.SilentUntil("/dev/ttyS5", "a"), b);
  // An answer forgets the device's silences.
  lines.NoteAnswer("/dev/ttyS4", "b");
  EXPECT_EQ(lines.SilentUntil("/dev/ttyS4", "b"), base::Instant{});
}

// A port whose device went away (an adapter pulled out) reads as a quiet line. Its path no longer
// names the device it opened, so the line closes it although another user still holds it, and
// opens it again once the path names a device (the adapter plugged in again).
TEST(SharedLines, AVanishedPortIsClosedAndOpenedAgain) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::TempDir dir;
  const std::filesystem::path link = dir / "usb-adapter";
  std::filesystem::create_symlink(pty.Path(), link);
  Lines lines;
  auto line = lines.Take(link.string(), k9600);
  auto other = lines.Take(link.string(), k9600);  // another device on the port
  ASSERT_TRUE(line && other);
  auto ask = [](LineHold& h) -> base::Status {
    h.stream.Begin(base::Context(), std::chrono::milliseconds(300));
    const std::uint8_t frame[] = {'?'};
    if (auto st = h.stream.Write(base::Context(), frame); !st) return st;
    std::uint8_t got[4];
    auto n = h.stream.Read(base::Context(), got);
    if (!n) return base::Fail(std::move(n.error()));
    return {};
  };
  auto quiet = (*line)->Do(base::Context(), ask);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(base::IsTimeout(quiet.error())) << quiet.error().Message();
  EXPECT_TRUE((*line)->Open());  // a quiet line stays open

  std::filesystem::remove(link);
  ASSERT_FALSE((*line)->Do(base::Context(), ask));
  EXPECT_FALSE((*other)->Open());
  auto gone = (*other)->Do(base::Context(), ask);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(base::IsTimeout(gone.error())) << gone.error().Message();

  EXPECT_EQ(pty.Read(2), "??");
  std::filesystem::create_symlink(pty.Path(), link);
  std::thread device([&] {  // it answers once it is back
    if (pty.Read(1) == "?") pty.Send("!");
  });
  auto back = (*other)->Do(base::Context(), ask);
  device.join();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE((*line)->Open());
  lines.Release(*line);
  lines.Release(*other);
}

TEST(SharedLines, NewTakeWaitsForTheClose) {
  PortLog log;
  std::promise<void> gate;
  log.closeGate = gate.get_future().share();
  auto lines = std::make_shared<Lines>(LogOpener(log));
  auto old = lines->Take("/dev/ttyS1", k9600);
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->Do(base::Context(), [](LineHold&) -> base::Status { return {}; }));

  std::thread releaser([&] { lines->Release(*old); });  // closes, held at the gate
  while (lines->Size() != 0) std::this_thread::yield();
  auto next = std::async(std::launch::async, [&] {
    // Settings the old line would refuse: the take meets no stale line, only the wait.
    return lines->Take("/dev/ttyS1", {.baud = 19200});
  });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(log.closes.load(), 0);
  gate.set_value();
  auto taken = next.get();
  releaser.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(log.closes.load(), 1);
  EXPECT_EQ((*taken)->Settings().baud, 19200);
  lines->Release(*taken);
}

TEST(SharedLines, WaitingForABusyLineEndsWithTheContext) {
  PortLog log;
  Lines lines(LogOpener(log));
  auto line = lines.Take("/dev/ttyS1", k9600);
  ASSERT_TRUE(line);
  std::promise<void> entered;
  std::promise<void> leave;
  std::thread holder([&] {
    (void)(*line)->Do(base::Context(), [&](LineHold&) -> base::Status {
      entered.set_value();
      leave.get_future().wait();
      return {};
    });
  });
  entered.get_future().wait();
  auto ctx = base::Context().WithTimeout(std::chrono::milliseconds(30));
  auto st = (*line)->Do(ctx, [](LineHold&) -> base::Status { return {}; });
  leave.set_value();
  holder.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("/dev/ttyS1: waiting for the line"))
      << st.error().Message();
  lines.Release(*line);
}

TEST(SharedLines, RunServicesHoldOneTable) {
  sources::Services services;
  FileLines(services);
  auto first = LinesOf(services);
  FileLines(services);  // a second serial driver's run service keeps the table
  EXPECT_EQ(LinesOf(services), first);
  sources::Services bare;  // no engine: each driver gets a table of its own
  EXPECT_NE(LinesOf(bare), LinesOf(bare));
}

// The kind of a line driver hands each device's Config the run's table and, through `prepare`,
// what else it takes from the run: here the run's clock, as a dial sees it.
struct ClockedConfig {
  std::shared_ptr<Lines> lines;
  base::Clock* clock = nullptr;
};

TEST(SharedLines, LineKindPreparesEachDevicesConfig) {
  std::mutex mu;
  std::vector<ClockedConfig> dialled;  // guarded by mu
  sources::PolledSpec<ClockedConfig, std::string> spec{
      .name = "kind",
      .dial = [&](const sources::Configured<ClockedConfig>& c)
          -> base::Result<std::unique_ptr<sources::Conn>> {
        std::lock_guard lock(mu);
        dialled.push_back(c.config);
        return base::Fail("no device here");
      },
      .parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; },
      .read = [](const base::Context&, sources::Conn&, const std::string&)
          -> base::Result<sources::Reading> { return base::Fail("never read"); },
      .link = [](const sources::Configured<ClockedConfig>&) { return std::string("line"); },
  };
  auto kind = LinePolledKind<ClockedConfig, std::string>(
      "kind-test", [](const project::Device&) -> base::Result<ClockedConfig> { return {}; },
      std::move(spec), [](ClockedConfig& c, const sources::Deps& deps) { c.clock = deps.clock; });

  project::Project project;
  project.tags = {testing::PolledTag("a", "x", "int16"), testing::PolledTag("b", "y", "int16")};
  project.tags[1].source.deviceId = "plc2";
  project::Device a = testing::PolledDevice("kind-test", 500);
  project::Device b = a;
  b.id = b.name = "plc2";
  base::FakeClock clock;
  sources::Deps deps;
  deps.clock = &clock;
  FileLines(deps.services);
  std::vector<sources::Configured<ClockedConfig>> devices = {{a, {}}, {b, {}}};
  testing::Emitted emitted;  // outlives the driver
  auto driver = kind.make(project, std::move(devices), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return dialled.size() >= 2;
  }));
  (*driver)->Close();
  std::lock_guard lock(mu);
  for (const ClockedConfig& c : dialled) {
    EXPECT_EQ(c.clock, &clock);
    EXPECT_EQ(c.lines, LinesOf(deps.services));
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::linkstream
