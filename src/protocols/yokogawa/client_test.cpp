// The recorder client over TCP against a scripted recorder and over a pseudo terminal with a
// station.
#include "protocols/yokogawa/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;

testing::PeerBytes RecorderBytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string RecorderText(const std::optional<testing::PeerBytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string();
}

const std::string kRecorderBlock =
    "EA\r\nDATE 24/05/01\r\nTIME 12:00:00\r\nN 001    mV    +12.345\r\nS 002    V     -----"
    "\r\nEN\r\n";

Client TcpRecorder(std::uint16_t port, base::Duration timeout = 2s) {
  // A station is set but TCP never opens one.
  return Client(
      {.mode = "tcp", .host = "127.0.0.1", .port = port, .station = 1, .timeout = timeout});
}

TEST(RecorderClient, ReadsADataBlockOverTcpWithoutOpeningAStation) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    EXPECT_EQ(RecorderText(s.Read(12)), "FD 0,01,02\r\n");
    s.SendSplit(RecorderBytes(kRecorderBlock), 3, 20ms);
    EXPECT_EQ(RecorderText(s.Read(12)), "FD 0,01,01\r\n");
    s.Send(RecorderBytes("E1 Syntax error\r\n"));
    EXPECT_EQ(RecorderText(s.Read(12)), "FD 0,01,01\r\n");
    s.Send(RecorderBytes("E0\r\n"));
    EXPECT_EQ(RecorderText(s.Read(12)), "FD 0,01,01\r\n");
    s.Send(RecorderBytes("EA\r\nN 001    mV    1.2.3\r\nEN\r\n"));
  });
  Client client = TcpRecorder(peer.Port());
  base::Context ctx;
  auto data = client.ReadChannels(ctx, 1, 2);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->dateTime, "24/05/01 12:00:00");
  ASSERT_EQ(data->channels.size(), 2u);
  EXPECT_EQ(data->channels[0].value, 12.345);
  EXPECT_EQ(data->channels[1].status, "Skip");
  // Refusals and malformed lines keep the connection.
  auto refused = client.ReadChannels(ctx, 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "yokogawa: Syntax error");
  auto empty = client.ReadChannels(ctx, 1, 1);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->channels.empty());
  EXPECT_EQ(empty->dateTime, "");
  auto malformed = client.ReadChannels(ctx, 1, 1);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(),
            "yokogawa: bad value \"1.2.3\" in \"N 001    mV    1.2.3\"");
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(peer.Accepted(), 1);
  client.Close();
}

TEST(RecorderClient, RunawayRepliesDropTheConnection) {
  struct Case {
    std::string name, reply, error;
  };
  std::string endless = "EA\r\n";
  for (int i = 0; i < 40; ++i) endless += "N 001    mV    +1\r\n";
  const Case cases[] = {
      {"endless block", endless, "yokogawa: reading response: more than 17 lines in a data block"},
      {"long line", std::string(5000, 'N'),
       "yokogawa: reading response: more than 4096 bytes without an end of line"},
      {"cut", "EA\r\nN 001", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedPeer peer([&](testing::PeerSession& s) {
      s.Read(12);
      if (c.error.empty()) {
        s.SendCut(RecorderBytes(c.reply), c.reply.size());
      } else {
        s.Send(RecorderBytes(c.reply));
        s.Silence(1s);
      }
    });
    Client client = TcpRecorder(peer.Port());
    auto got = client.ReadChannels(base::Context(), 1, 1);
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    EXPECT_TRUE(got.error().Message().starts_with("yokogawa: reading response: "))
        << got.error().Message();
    EXPECT_FALSE(client.Connected());
  }
}

TEST(RecorderClient, BadRangesSendNothing) {
  testing::ScriptedPeer peer([](testing::PeerSession&) {});
  Client client = TcpRecorder(peer.Port());
  for (auto [first, last] : {std::pair{0, 1}, std::pair{3, 2}, std::pair{-1, 5}}) {
    auto got = client.ReadChannels(base::Context(), first, last);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              fmt::format("yokogawa: bad channel range {}..{}", first, last));
  }
  EXPECT_EQ(peer.Accepted(), 0);
}

TEST(RecorderClient, ASerialStationIsOpenedAndClosed) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.mode = "serial", .serialPort = pty.Path(), .station = 1, .timeout = 1s});
  std::thread recorder([&] {
    // The first open is refused, the second accepted.
    EXPECT_EQ(pty.ReadUntil('\n'), "open 01\r\n");
    pty.Send("E1 Station busy\r\n");
    EXPECT_EQ(pty.ReadUntil('\n'), "open 01\r\n");
    pty.Send("E0\r\n");
    EXPECT_EQ(pty.ReadUntil('\n'), "FD 0,01,02\r\n");
    pty.Send(kRecorderBlock);
    EXPECT_EQ(pty.ReadUntil('\n'), "close 01\r\n");
  });
  base::Context ctx;
  auto refused = client.Connect(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "yokogawa: Station busy");
  EXPECT_FALSE(client.Connected());
  auto data = client.ReadChannels(ctx, 1, 2);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->channels.size(), 2u);
  client.Close();
  recorder.join();
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(pty.Settings().c_cflag & PARENB);
}

TEST(RecorderClient, ASilentSerialRecorderTimesOutAfterOneSpan) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.mode = "serial", .serialPort = pty.Path(), .timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto got = client.ReadChannels(base::Context(), 1, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(client.Connected());
  // Station 0: nothing but the read-data command went out.
  EXPECT_EQ(pty.ReadUntil('\n', 100ms), "FD 0,01,01\r\n");
}

TEST(RecorderClient, ConnectFailures) {
  struct Case {
    Config config;
    std::string error;  // how the text starts
  };
  const Case cases[] = {
      // Nothing listens on port 1.
      {{.mode = "tcp", .host = "127.0.0.1", .port = 1, .timeout = 1s},
       "yokogawa: connecting to 127.0.0.1: "},
      {{.mode = "serial", .serialPort = "/nonexistent/tty"}, "yokogawa: opening serial port: "},
      {{.mode = "udp", .host = "127.0.0.1"}, "yokogawa: unknown mode \"udp\""},
  };
  for (const Case& c : cases) {
    Client client(c.config);
    auto st = client.Connect(base::Context());
    ASSERT_FALSE(st) << c.error;
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_FALSE(client.Connected());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
