#include "protocols/hostlink/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;
using Words = std::vector<std::uint16_t>;
using tarveloquin::testing::WaitUntil;

testing::PeerBytes HostLinkBytes(std::string_view s) { return {s.begin(), s.end()}; }

Client SerialClient(const TestPty& pty, base::Duration timeout = 1s, int node = 0) {
  return Client({.serialPort = pty.Path(), .node = node, .timeout = timeout});
}

TEST(HostLinkClient, ReadsAndWritesOnASerialLine) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = SerialClient(pty);
  std::thread controller([&] {
    EXPECT_EQ(pty.ReadUntil('\r'), "@00RD0100000255*\r");
    pty.Send("@00RD000001002A24*\r\n");  // CR LF line end
    EXPECT_EQ(pty.ReadUntil('\r'), "@00WD0100123456*\r");
    pty.Send("@00WD0053*\r\n");
    EXPECT_EQ(pty.ReadUntil('\r'), "@00RD0100000255*\r");
    pty.Send("\n\n@00RD000005000655*\r");  // noise ahead of the frame
  });
  base::Context ctx;
  auto first = client.ReadWords(ctx, {"D", 100}, 2);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (Words{1, 42}));
  auto wrote = client.WriteWords(ctx, {"D", 100}, {0x1234});
  EXPECT_TRUE(wrote) << wrote.error().Message();
  auto again = client.ReadWords(ctx, {"D", 100}, 2);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (Words{5, 6}));
  controller.join();
  EXPECT_TRUE(client.Connected());
}

TEST(HostLinkClient, ALateReplyIsNeverTakenForTheNext) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = SerialClient(pty, 150ms);
  std::atomic<bool> timedOut{false}, lateSent{false};
  std::thread controller([&] {
    EXPECT_FALSE(pty.ReadUntil('\r').empty());
    EXPECT_TRUE(WaitUntil([&] { return timedOut.load(); }));
    pty.Send("@00RD000001002A24*\r");  // the answer to the request that timed out
    lateSent = true;
    EXPECT_FALSE(pty.ReadUntil('\r').empty());
    pty.Send("@00RD000005000655*\r");
  });
  base::Context ctx;
  const auto start = std::chrono::steady_clock::now();
  auto late = client.ReadWords(ctx, {"D", 100}, 2);
  timedOut = true;
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsTimeout(late.error())) << late.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // one silent span, not a hundred
  EXPECT_FALSE(client.Connected());
  // The late reply is on the line before the next exchange begins.
  ASSERT_TRUE(WaitUntil([&] { return lateSent && pty.Pending() >= 19; }));
  auto next = client.ReadWords(ctx, {"D", 100}, 2);
  controller.join();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, (Words{5, 6}));
}

// A controller (or gateway) that answers twice leaves a frame on an open line: the next exchange
// must not take it for its own answer.
TEST(HostLinkClient, ADuplicateReplyIsNeverTakenForTheNext) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = SerialClient(pty);
  std::atomic<bool> firstTaken{false}, duplicateSent{false};
  std::thread controller([&] {
    EXPECT_FALSE(pty.ReadUntil('\r').empty());
    pty.Send("@00RD000001002A24*\r");
    // The first answer is taken before the second arrives.
    EXPECT_TRUE(WaitUntil([&] { return firstTaken.load(); }));
    pty.Send("@00RD000001002A24*\r");
    duplicateSent = true;
    EXPECT_FALSE(pty.ReadUntil('\r').empty());
    pty.Send("@00RD000005000655*\r");
  });
  base::Context ctx;
  auto first = client.ReadWords(ctx, {"D", 100}, 2);
  firstTaken = true;
  // The duplicate is on the line before the next exchange begins.
  ASSERT_TRUE(WaitUntil([&] { return duplicateSent && pty.Pending() >= 19; }));
  auto next = client.ReadWords(ctx, {"D", 100}, 2);
  controller.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, (Words{5, 6}));
}

TEST(HostLinkClient, RefusalsKeepTheLineStrayRepliesDropIt) {
  struct Case {
    std::string name, reply, error;
    bool connected;
  };
  const Case cases[] = {
      {"end code", "@00RD1552*\r", "hostlink: end code 15: entry number / address out of range",
       true},
      {"bad FCS", "@00RD000001002A25*\r", "hostlink: FCS 25, want 24", true},
      {"fewer words", "@00RD00000157*\r", "hostlink: reply holds 1 words, 2 asked for", true},
      {"other unit", "@01RD000001002A25*\r", "hostlink: reply \"01RD\" does not answer \"00RD\"",
       false},
      {"other command", "@00RR000001002A32*\r", "hostlink: reply \"00RR\" does not answer \"00RD\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = SerialClient(pty);
    std::thread controller([&] {
      pty.ReadUntil('\r');
      pty.Send(c.reply);
    });
    auto words = client.ReadWords(base::Context(), {"D", 100}, 2);
    controller.join();
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().Message(), c.error);
    EXPECT_EQ(client.Connected(), c.connected);
  }
}

TEST(HostLinkClient, ArgumentsAreCheckedBeforeAnythingIsSent) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = SerialClient(pty);
  base::Context ctx;
  struct Case {
    base::Error got;
    std::string error;
  };
  auto errorOf = [](const auto& result) { return result ? base::Error() : result.error(); };
  const Case cases[] = {
      {errorOf(client.ReadWords(ctx, {"D", 0}, 0)), "hostlink: count must be positive"},
      {errorOf(client.ReadWords(ctx, {"D", 0}, 10000)), "hostlink: count 10000 is above 9999"},
      {errorOf(client.ReadWords(ctx, {"X", 0}, 1)), "hostlink: unknown area \"X\""},
      {errorOf(client.ReadWords(ctx, {"D", 10000}, 1)),
       "hostlink: word number 10000 must be 0-9999"},
      {errorOf(client.WriteWords(ctx, {"D", 0}, {})), "hostlink: nothing to write"},
      {errorOf(client.WriteWords(ctx, {"W", 3}, {1})),
       "hostlink: W3 is written with the CIO command and would change CIO3: read-only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Message(), c.error);
  }
  EXPECT_TRUE(base::Is(cases[5].got, sources::kReadOnly));
  EXPECT_FALSE(client.Connected());
}

// A pseudo terminal forces 8 data bits without parity but keeps the stop bits and the odd flag, so
// those show that the client opens its line by rule B with two stop bits.
TEST(HostLinkClient, OpensTheLineWithTwoStopBitsAndItsParityRule) {
  struct Case {
    std::string parity;
    bool odd;
  };
  const Case cases[] = {{"O", true}, {"o", true}, {"E", false}, {"", false}, {"N", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parity);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client({.serialPort = pty.Path(), .parity = c.parity});
    auto st = client.Connect(base::Context());
    ASSERT_TRUE(st) << st.error().Message();
    const termios t = pty.Settings();
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
  }
}

TEST(HostLinkClient, ConnectFailures) {
  struct Case {
    Config config;
    std::string error;
  };
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  const Case cases[] = {
      {{.serialPort = pty.Path(), .node = 100}, "hostlink: unit number 100 is outside 0-99"},
      {{.serialPort = pty.Path(), .node = -1}, "hostlink: unit number -1 is outside 0-99"},
      {{.mode = "udp", .host = "127.0.0.1", .port = 1}, "hostlink: unknown mode \"udp\""},
  };
  for (const Case& c : cases) {
    Client client(c.config);
    auto st = client.Connect(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(client.Connected());
  }
  Client noTerminal({.serialPort = "/dev/null"});
  auto st = noTerminal.Connect(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("hostlink: opening serial port: "))
      << st.error().Message();
}

TEST(HostLinkClient, GatewayRedialsAfterAFailedRead) {
  std::atomic<int> sessions{0};
  std::atomic<bool> firstFailed{false};
  testing::ScriptedPeer peer([&sessions, &firstFailed](testing::PeerSession& s) {
    const int n = ++sessions;
    if (!s.Read(17)) return;
    if (n == 1) {
      // The first connection stays silent until the client has given up on it.
      for (int i = 0; i < 400 && !firstFailed; ++i) s.Silence(5ms);
      return;
    }
    s.Send(HostLinkBytes("@00RD000001002A24*\r"));
    s.Silence(1s);
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 200ms});
  base::Context ctx;
  auto lost = client.ReadWords(ctx, {"D", 100}, 2);
  firstFailed = true;
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::IsTimeout(lost.error())) << lost.error().Message();
  EXPECT_TRUE(lost.error().Message().starts_with("hostlink: reading reply: "));
  EXPECT_FALSE(client.Connected());
  auto words = client.ReadWords(ctx, {"D", 100}, 2);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (Words{1, 42}));
  EXPECT_EQ(peer.Accepted(), 2);
}

// Another device talking on the line: its lines hold no frame and never leave a read silent, so
// only the bound on skipped bytes ends the exchange.
TEST(HostLinkClient, ALineThatKeepsTalkingEndsTheExchange) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = SerialClient(pty, 300ms);
  std::atomic<bool> done{false};
  std::thread talker([&] {
    const std::string line = std::string(60, '1') + "\r\n";
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (!done && std::chrono::steady_clock::now() < until) {
      pty.Send(line);
      pty.ReadUntil('\r', 2ms);  // paces the talk and drains what the client sends
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto words = client.ReadWords(base::Context(), {"D", 100}, 2);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  talker.join();
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().Message(),
            "hostlink: reading reply: more than 4096 bytes without a frame");
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(client.Connected());
}

TEST(HostLinkClient, OverlongReplyLineDropsTheLink) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    if (!s.Read(17)) return;
    s.Send(testing::PeerBytes(5000, '0'));
    s.Silence(1s);
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  auto words = client.ReadWords(base::Context(), {"D", 100}, 2);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().Message(),
            "hostlink: reading reply: more than 4096 bytes without an end of line");
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
