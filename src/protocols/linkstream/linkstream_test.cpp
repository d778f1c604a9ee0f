#include "protocols/linkstream/linkstream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::linkstream {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(LinkStream, ParityLetters) {
  using platform::Parity;
  struct Case {
    std::string_view letter;
    Parity a, b, c;
  };
  const Case cases[] = {
      {"E", Parity::kEven, Parity::kEven, Parity::kEven},
      {"e", Parity::kEven, Parity::kEven, Parity::kEven},
      {"O", Parity::kOdd, Parity::kOdd, Parity::kOdd},
      {"o", Parity::kOdd, Parity::kOdd, Parity::kOdd},
      {"N", Parity::kNone, Parity::kNone, Parity::kNone},
      {"n", Parity::kNone, Parity::kNone, Parity::kNone},
      {"", Parity::kNone, Parity::kEven, Parity::kOdd},
      {"X", Parity::kNone, Parity::kEven, Parity::kOdd},
      {"even", Parity::kNone, Parity::kEven, Parity::kOdd},  // not one letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.letter));
    EXPECT_EQ(ParityOf(c.letter, ParityRule::kA), c.a);
    EXPECT_EQ(ParityOf(c.letter, ParityRule::kB), c.b);
    EXPECT_EQ(ParityOf(c.letter, ParityRule::kC), c.c);
  }
}

TEST(LinkStream, TcpTrickleIsCutAtTheDeadline) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    std::vector<std::uint8_t> reply(100, 'x');
    s.Trickle(reply, 20ms);
  });
  base::Context ctx;
  auto stream = DialTcp(ctx, "127.0.0.1", peer.Port(), 1s);
  ASSERT_TRUE(stream) << stream.error().Message();
  (*stream)->Begin(ctx, 250ms);
  Reader reader(**stream);
  std::vector<std::uint8_t> buf(100);
  const auto start = Steady::now();
  auto st = reader.ReadFull(ctx, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
  EXPECT_LT(Steady::now() - start, 1s);
}

TEST(LinkStream, ReaderSplitsLinesAndBoundsThem) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    const std::string text = "one\rtwo\r" + std::string(50, 'z') + "\r";
    s.SendSplit(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 3,
                10ms);
    s.Silence(1s);
  });
  base::Context ctx;
  auto stream = DialTcp(ctx, "127.0.0.1", peer.Port(), 1s);
  ASSERT_TRUE(stream);
  (*stream)->Begin(ctx, 2s);
  Reader reader(**stream);
  auto one = reader.ReadUntil(ctx, '\r', 40);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::string(one->begin(), one->end()), "one\r");
  auto two = reader.ReadUntil(ctx, '\r', 40);
  ASSERT_TRUE(two);
  EXPECT_EQ(std::string(two->begin(), two->end()), "two\r");
  auto tooLong = reader.ReadUntil(ctx, '\r', 40);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::Is(tooLong.error(), kTooLong));
}

TEST(LinkStream, SerialParitiesReachTheLine) {
  struct Case {
    std::string_view letter;
    ParityRule rule;
    int dataBits, stopBits;
    bool parenb, parodd;
  };
  const Case cases[] = {
      {"E", ParityRule::kA, 8, 1, true, false},  {"O", ParityRule::kA, 8, 1, true, true},
      {"", ParityRule::kA, 8, 1, false, false},  {"", ParityRule::kB, 7, 2, true, false},
      {"N", ParityRule::kB, 7, 2, false, false}, {"x", ParityRule::kC, 8, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.letter) + " rule " + std::to_string(static_cast<int>(c.rule)));
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    auto stream = OpenSerial(pty.Path(), {.baud = 9600,
                                          .dataBits = c.dataBits,
                                          .parity = ParityOf(c.letter, c.rule),
                                          .stopBits = c.stopBits});
    ASSERT_TRUE(stream) << stream.error().Message();
    // A pseudo terminal keeps the stop bits but forces 8 data bits without parity, so those two
    // are checked on the settings the line was opened with.
    EXPECT_EQ(((*stream)->Settings()->parity != platform::Parity::kNone), c.parenb);
    if (c.parenb) {
      EXPECT_EQ((*stream)->Settings()->parity == platform::Parity::kOdd, c.parodd);
    }
    EXPECT_EQ((*stream)->Settings()->dataBits, c.dataBits);
    EXPECT_EQ((pty.Settings().c_cflag & CSTOPB) != 0, c.stopBits == 2);
  }
}

TEST(LinkStream, SerialOpenRefusesAFileThatIsNoTerminal) {
  auto stream = OpenSerial("/dev/null", {});
  ASSERT_FALSE(stream);
}

TEST(LinkStream, SilentSerialLineEndsInOneTimeout) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto stream = OpenSerial(pty.Path(), {});
  ASSERT_TRUE(stream);
  base::Context ctx;
  (*stream)->Begin(ctx, 150ms);
  Reader reader(**stream);
  const auto start = Steady::now();
  auto line = reader.ReadUntil(ctx, '\r', 100);
  const auto took = Steady::now() - start;
  ASSERT_FALSE(line);
  EXPECT_TRUE(base::IsTimeout(line.error())) << line.error().Message();
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);
}

TEST(LinkStream, SerialReplyThatKeepsComingIsNotCut) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto stream = OpenSerial(pty.Path(), {});
  ASSERT_TRUE(stream);
  base::Context ctx;
  // The read span is 300 ms and the reply takes 480 ms: 12 bytes 40 ms apart, each well within
  // the span even when a loaded machine stretches a pause.
  (*stream)->Begin(ctx, 300ms);
  std::thread controller([&] {
    for (char c : std::string("abcdefghijk\r")) {
      std::this_thread::sleep_for(40ms);
      pty.Send(std::string_view(&c, 1));
    }
  });
  Reader reader(**stream);
  auto line = reader.ReadUntil(ctx, '\r', 100);
  controller.join();
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(line->size(), 12u);
}

TEST(LinkStream, StopWakesAWaitingRead) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) { s.Silence(5s); });
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  base::Context root;
  auto tcp = DialTcp(root, "127.0.0.1", peer.Port(), 1s);
  ASSERT_TRUE(tcp);
  auto serial = OpenSerial(pty.Path(), {});
  ASSERT_TRUE(serial);
  for (Stream* stream : {tcp->get(), serial->get()}) {
    SCOPED_TRACE(stream->IsSerial() ? "serial" : "tcp");
    base::CancelSource stop;
    stream->Begin(stop.Get(), 10s);
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.Cancel();
    });
    std::vector<std::uint8_t> buf(16);
    const auto start = Steady::now();
    auto n = stream->Read(stop.Get(), buf);
    stopper.join();
    ASSERT_FALSE(n);
    EXPECT_LT(Steady::now() - start, 2s);
    EXPECT_FALSE(base::IsTimeout(n.error())) << n.error().Message();
  }
}

// The controller side of a pseudo terminal answering each request byte with `reply(request)`,
// on a thread of its own, until it reads a 0 byte.
class EchoController {
 public:
  EchoController(const TestPty& pty, std::function<std::string(char)> reply)
      : thread_([&pty, reply = std::move(reply)] {
          for (;;) {
            const std::string got = pty.Read(1, 5s);
            if (got.empty() || got[0] == '\0') return;
            pty.Send(reply(got[0]));
          }
        }) {}
  ~EchoController() { thread_.join(); }

 private:
  std::thread thread_;
};

// A serial read returns as soon as its byte is there: no exchange waits out a polling slice.
TEST(LinkStream, SerialExchangesTakeOnlyAsLongAsThePeer) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto stream = OpenSerial(pty.Path(), {.baud = 115200});
  ASSERT_TRUE(stream) << stream.error().Message();
  base::Context ctx;
  constexpr int kExchanges = 40;
  {
    EchoController controller(pty, [](char c) { return std::string(1, c); });
    const auto start = Steady::now();
    for (int i = 0; i < kExchanges; ++i) {
      (*stream)->Begin(ctx, 2s);
      const std::uint8_t q[] = {static_cast<std::uint8_t>('a' + i % 20)};
      ASSERT_TRUE((*stream)->Write(ctx, q));
      std::uint8_t got[1] = {};
      auto n = (*stream)->Read(ctx, got);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(got[0], q[0]);
      (*stream)->Answered();
    }
    // 25 ms a wait would be a second; the peer's own turn-around is well under a millisecond.
    EXPECT_LT(Steady::now() - start, 400ms);
    const std::uint8_t end[] = {0};
    ASSERT_TRUE((*stream)->Write(ctx, end));
  }

  // A stop wakes a waiting read at once with the context's error.
  base::CancelSource cancel;
  (*stream)->Begin(cancel.Get(), 30s);
  std::thread stopper([&] {
    (void)pty.Read(1);  // the request is out: the client reads now, or is about to
    cancel.Cancel();
  });
  const auto start = Steady::now();
  std::uint8_t got[1];
  const std::uint8_t wake[] = {'w'};
  ASSERT_TRUE((*stream)->Write(cancel.Get(), wake));
  auto n = (*stream)->Read(cancel.Get(), got);
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().Message();
  EXPECT_LT(Steady::now() - start, 5s);
}

// After a failed exchange the next Begin reads and discards until the line has been quiet, so a
// reply that arrives just after the time-out never answers the next request.
TEST(LinkStream, ALateReplyIsSettledAwayBeforeTheNextFrame) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto opened = OpenSerial(pty.Path(), {.baud = 9600});
  ASSERT_TRUE(opened) << opened.error().Message();
  Stream& stream = **opened;
  base::Context ctx;
  constexpr auto kTimeout = 300ms;

  stream.Begin(ctx, kTimeout);
  const std::uint8_t first[] = {'1'};
  ASSERT_TRUE(stream.Write(ctx, first));
  std::uint8_t got[8] = {};
  auto n = stream.Read(ctx, got);
  ASSERT_FALSE(n);
  ASSERT_TRUE(base::IsTimeout(n.error())) << n.error().Message();
  // The frame went out and nothing answered it: the line knows it is out of step by itself.
  EXPECT_EQ(stream.Unsettled(), QuietAfterFailure({.baud = 9600}, kTimeout));

  // The station answers the first request 50 ms after the time-out, in two pieces.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);  // the station's own lateness, not a synchronisation
    pty.Send("LA");
    std::this_thread::sleep_for(20ms);
    pty.Send("TE");
  });
  const auto start = Steady::now();
  stream.Begin(ctx, kTimeout);
  const auto settled = Steady::now() - start;
  late.join();
  EXPECT_GE(settled, 70ms + QuietAfterFailure({.baud = 9600}, kTimeout) - 5ms);
  EXPECT_EQ(stream.Unsettled(), base::Duration::zero());
  ASSERT_EQ(pty.Read(1), "1");  // the first request, still unread by the station

  const std::uint8_t second[] = {'2'};
  ASSERT_TRUE(stream.Write(ctx, second));
  ASSERT_EQ(pty.Read(1), "2");
  pty.Send("R");
  n = stream.Read(ctx, got);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(got, got + *n), "R");
  // A reply the client took as the answer puts the line in step again.
  EXPECT_GT(stream.Unsettled(), base::Duration::zero());
  stream.Answered();
  EXPECT_EQ(stream.Unsettled(), base::Duration::zero());

  // A line that never goes quiet is drained for the quiet time owed and one response window.
  stream.Failed();
  std::atomic<bool> chatter{true};
  std::thread noise([&] {
    while (chatter) {
      pty.Send("~");
      std::this_thread::sleep_for(5ms);  // a noisy line: a byte every 5 ms
    }
  });
  const auto drainStart = Steady::now();
  stream.Begin(ctx, kTimeout);
  const auto drained = Steady::now() - drainStart;
  chatter = false;
  noise.join();
  // The quiet time owed and one response window.
  EXPECT_GE(drained, QuietAfterFailure({.baud = 9600}, kTimeout) + kTimeout - 5ms);
  EXPECT_LT(drained, QuietAfterFailure({.baud = 9600}, kTimeout) + kTimeout + 1s);
}

TEST(LinkStream, QuietTimes) {
  struct Case {
    platform::SerialSettings settings;
    base::Duration timeout;
    base::Duration gap, quiet;
  };
  using std::chrono::microseconds;
  const Case cases[] = {
      // 11 bits a character at 9600 baud: 3.5 characters are 4.01 ms. A station late by up
      // to two time-outs after its own answers while the line settles.
      {{.baud = 9600, .parity = platform::Parity::kEven}, 1s, microseconds(4010), 2s},
      // Above 19200 baud the gap stays 1.75 ms.
      {{.baud = 115200}, 1s, microseconds(1750), 2s},
      // A long time-out is not cut short: a late answer would meet the next request.
      {{.baud = 9600}, 10s, microseconds(3646), 20s},
      // A short time-out: at least the gap.
      {{.baud = 1200}, 10ms, microseconds(29166), microseconds(29166)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.baud);
    EXPECT_NEAR(static_cast<double>(InterFrameGap(c.settings).count()),
                static_cast<double>(base::Duration(c.gap).count()), 5000.0);
    EXPECT_NEAR(static_cast<double>(QuietAfterFailure(c.settings, c.timeout).count()),
                static_cast<double>(base::Duration(c.quiet).count()), 5000.0);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::linkstream
