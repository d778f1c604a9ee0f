#include "protocols/linkstream/linkstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(LinkStream, DialAddressBracketsIPv6) {
  EXPECT_EQ(DialAddress("fe80::1", 9600), "[fe80::1]:9600");
  EXPECT_EQ(DialAddress("10.0.0.5", 9600), "10.0.0.5:9600");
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

}  // namespace
}  // namespace tarveloquin::protocols::linkstream
