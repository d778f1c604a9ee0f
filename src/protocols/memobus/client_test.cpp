#include "protocols/memobus/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "sources/driver.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::WaitUntil;
using Words = std::vector<std::uint16_t>;

PeerBytes StationHex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }
PeerBytes StationRtu(std::string_view pduHex, std::uint8_t station = 1) {
  return serialframe::EncodeRTU(station, StationHex(pduHex));
}
std::string StationText(const PeerBytes& b) { return std::string(b.begin(), b.end()); }
std::string Shown(const std::optional<PeerBytes>& b) { return b ? base::HexSpaced(*b) : "none"; }

const Address kMW100{.type = RegisterType::kMW, .word = 100};

// RTU through a serial device server: the station answers each connection with the script's
// reply to its first request. A reply that does not answer the request (another station, function,
// byte count or echo) is as bad as a garbled one.
TEST(MemobusClient, BadFramesAreRetriedOnAFreshConnection) {
  struct RetryCase {
    std::string name;
    PeerBytes reply;
    std::string error;
    bool write = false;  // a write of 5 to MW00001 instead of a read of it
  };
  PeerBytes badCrc = StationRtu("03 02 00 07");
  badCrc.back() ^= 0xFF;
  const RetryCase cases[] = {
      {"bad CRC", badCrc, "memobus: RTU CRC 0x79F9, want 0x86F9"},
      {"cannot size", StationRtu("07 00"), "memobus: cannot size a reply to function 0x07"},
      {"other station", StationRtu("03 02 00 07", 2), "memobus: reply from station 2, want 1"},
      {"other function", StationRtu("04 02 00 07"), "memobus: reply to function 0x04, want 0x03"},
      {"other count", StationRtu("03 04 00 07 00 08"),
       "memobus: reply carries 4 data bytes, the request asks for 2"},
      {"other address", StationRtu("06 00 02 00 05"),
       "memobus: reply echoes 00 02 00 05, the request sent 00 01 00 05", true},
      {"other value", StationRtu("06 00 01 00 06"),
       "memobus: reply echoes 00 01 00 06, the request sent 00 01 00 05", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    ScriptedPeer peer([&](PeerSession& s) {
      auto req = s.Read(8);
      if (!req) return;
      EXPECT_EQ(base::HexSpaced(*req), c.write ? base::HexSpaced(StationRtu("06 00 01 00 05"))
                                               : "01 03 00 01 00 01 D5 CA");
      ++requests;
      s.Send(c.reply);
      (void)s.Read(1, 2s);  // until the client hangs up
    });
    Client client({.framing = "rtu", .host = "127.0.0.1", .port = peer.Port(), .timeoutSec = 1});
    const Address mw1{.type = RegisterType::kMW, .word = 1};
    const std::uint16_t five[] = {5};
    base::Status st;
    if (c.write) {
      st = client.WriteWords(base::Context(), mw1, five);
    } else if (auto r = client.ReadWords(base::Context(), mw1, 1); !r) {
      st = base::Fail(std::move(r.error()));
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(requests.load(), 3);  // sent three times, each on its own connection
    EXPECT_EQ(peer.Accepted(), 3);
    EXPECT_FALSE(client.Connected());
  }
}

TEST(MemobusClient, ExceptionsAndReplyContentsKeepTheLink) {
  struct KeptCase {
    std::string name;
    PeerBytes reply;
    std::string error;
  };
  const KeptCase cases[] = {
      {"exception", serialframe::EncodeMBAP(1, 1, StationHex("83 02")),
       "memobus: controller rejected function 0x03: illegal data address"},
      {"unknown code", serialframe::EncodeMBAP(1, 1, StationHex("83 07")),
       "memobus: controller rejected function 0x03: code 7"},
      {"one-byte PDU", serialframe::EncodeMBAP(1, 1, StationHex("03")),
       "memobus: reply PDU of 1 bytes is too short"},
      {"too few registers", serialframe::EncodeMBAP(1, 1, StationHex("03 02 00 07")),
       "memobus: read reply declares 2 bytes for 2 registers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      auto req = s.Read(12);
      EXPECT_EQ(Shown(req), "00 01 00 00 00 06 01 03 00 64 00 02");
      s.Send(c.reply);
      (void)s.Read(1, 2s);  // until the client hangs up
    });
    Client client({.host = "127.0.0.1", .port = peer.Port(), .timeoutSec = 1});
    auto r = client.ReadWords(base::Context(), kMW100, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(peer.Accepted(), 1);
  }
}

// Each attempt carries the next transaction identifier; a reply to an earlier one is passed over.
TEST(MemobusClient, MbapRepliesToOtherTransactionsArePassedOver) {
  std::atomic<int> sessions{0};
  ScriptedPeer peer([&sessions](PeerSession& s) {
    auto first = s.Read(12);
    EXPECT_EQ(Shown(first), fmt::format("00 0{} 00 00 00 06 01 03 00 64 00 01", ++sessions));
    (void)s.Read(1, 2s);  // the first attempt times out; the second comes on a new connection
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeoutSec = 1, .retries = 1});
  auto r = client.ReadWords(base::Context(), kMW100, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsTimeout(r.error())) << r.error().Message();
  EXPECT_EQ(peer.Accepted(), 2);

  ScriptedPeer late([](PeerSession& s) {
    auto req = s.Read(12);
    EXPECT_EQ(Shown(req), "00 01 00 00 00 06 01 03 00 64 00 01");
    // A stray reply with another identifier, then the answer.
    s.Send(serialframe::EncodeMBAP(7, 1, StationHex("03 02 11 11")));
    s.Send(serialframe::EncodeMBAP(1, 1, StationHex("03 02 00 2A")));
    req = s.Read(12);
    EXPECT_EQ(Shown(req), "00 02 00 00 00 06 01 03 00 64 00 01");
    s.Send(serialframe::EncodeMBAP(2, 1, StationHex("03 02 00 2B")));
    (void)s.Read(1, 2s);  // until the client hangs up
  });
  Client next({.host = "127.0.0.1", .port = late.Port(), .timeoutSec = 1});
  EXPECT_EQ(next.ReadWords(base::Context(), kMW100, 1).value(), Words{42});
  EXPECT_EQ(next.ReadWords(base::Context(), kMW100, 1).value(), Words{43});
}

TEST(MemobusClient, ALateSerialReplyIsNeverTaken) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.serialPort = pty.Path(), .timeoutSec = 1, .retries = 1});
  std::atomic<bool> failed{false}, lateSent{false};
  std::thread station([&] {
    // A station that does not answer is not asked again: it is backed off like a lost link.
    EXPECT_EQ(base::HexSpaced(pty.Read(8)), "01 03 00 64 00 01 C5 D5");
    EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
    pty.Send(StationText(StationRtu("03 02 00 07")));  // the answer to the request that failed
    lateSent = true;
    EXPECT_EQ(base::HexSpaced(pty.Read(8)), "01 03 00 64 00 01 C5 D5");
    pty.Send(StationText(StationRtu("03 02 00 09")));
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client.ReadWords(base::Context(), kMW100, 1);
  failed = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsTimeout(r.error())) << r.error().Message();
  // One silent span, no repeat.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(WaitUntil([&] { return lateSent && pty.Pending() >= 7; }));
  auto next = client.ReadWords(base::Context(), kMW100, 1);
  station.join();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, Words{9});
}

TEST(MemobusClient, AsciiOnASerialLine) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.framing = "ascii", .serialPort = pty.Path(), .slave = 3, .timeoutSec = 1});
  std::thread station([&] {
    EXPECT_EQ(pty.ReadUntil('\n'), ":03030064000A8C\r\n");
    std::string words = "0314";
    for (int i = 0; i < 10; ++i) words += fmt::format("{:04X}", i);
    const PeerBytes raw = StationHex(words);
    pty.Send(StationText(serialframe::EncodeASCII(3, raw)));
  });
  auto r = client.ReadWords(base::Context(), kMW100, 10);
  station.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Words{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(MemobusClient, ExtendedCodesAndLimits) {
  ScriptedPeer peer([](PeerSession& s) {
    auto req = s.Read(12);  // 127 registers with function 0x09
    EXPECT_EQ(Shown(req), "00 01 00 00 00 06 01 09 00 64 00 7F");
    PeerBytes pdu{0x09, 254};
    pdu.resize(256, 0x01);
    s.Send(serialframe::EncodeMBAP(1, 1, pdu));
    req = s.Read(7 + 10);  // two words with function 0x0B
    EXPECT_EQ(Shown(req), "00 02 00 00 00 0B 01 0B 00 64 00 02 04 00 01 00 02");
    s.Send(serialframe::EncodeMBAP(2, 1, StationHex("0B 00 64 00 02")));
    req = s.Read(12);  // an IB bit with function 0x0A
    EXPECT_EQ(Shown(req), "00 03 00 00 00 06 01 0A 0F F3 00 01");
    s.Send(serialframe::EncodeMBAP(3, 1, StationHex("0A 01 01")));
    (void)s.Read(1, 2s);  // until the client hangs up
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .extended = true, .timeoutSec = 1});
  base::Context ctx;
  auto many = client.ReadWords(ctx, kMW100, 127);
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->size(), 127u);
  EXPECT_EQ((*many)[126], 0x0101);
  const std::uint16_t two[] = {1, 2};
  EXPECT_TRUE(client.WriteWords(ctx, kMW100, two));
  auto bit = client.ReadBits(ctx, {.type = RegisterType::kIB, .word = 0xFF, .bit = 3}, 1);
  ASSERT_TRUE(bit) << bit.error().Message();
  EXPECT_EQ(*bit, std::vector<bool>{true});
}

TEST(MemobusClient, ArgumentsAreCheckedBeforeAnythingIsSent) {
  Client plain({.host = "127.0.0.1", .port = 1});
  Client extended({.host = "127.0.0.1", .port = 1, .extended = true});
  base::Context ctx;
  auto errorOf = [](const auto& result) { return result ? base::Error() : result.error(); };
  const std::vector<std::uint16_t> w101(101), w128(128);
  const Address iw{.type = RegisterType::kIW, .word = 1};
  const Address ib{.type = RegisterType::kIB, .word = 1};
  struct ArgCase {
    base::Error got;
    std::string error;
  };
  const ArgCase cases[] = {
      {errorOf(plain.ReadWords(ctx, kMW100, 0)), "memobus: count must be positive"},
      {errorOf(plain.ReadWords(ctx, kMW100, 126)),
       "memobus: 126 registers exceeds the 125 the controller allows per message"},
      {errorOf(extended.ReadWords(ctx, kMW100, 200)),
       "memobus: 200 registers needs the wide byte-count field of the extended frame layout, "
       "which this driver does not implement (the documented 252-register maximum requires "
       "Yaskawa's SIE-C815-13.60E frame definition); split the read into blocks of 127 or fewer"},
      {errorOf(extended.ReadWords(ctx, iw, 126)),
       "memobus: 126 registers exceeds the 125 the controller allows per message"},
      {errorOf(plain.ReadBits(ctx, ib, 2001)), "memobus: bit count must be 1-2000, got 2001"},
      {errorOf(plain.ReadBits(ctx, {.type = RegisterType::kMB, .word = 5000}, 1)),
       "memobus: the bits of MB050000 lie past the bit functions' reach; read MW05000"},
      {errorOf(plain.WriteWords(ctx, iw, std::vector<std::uint16_t>{1})),
       "memobus: IW is an input register and is read-only"},
      {errorOf(plain.WriteWords(ctx, kMW100, {})), "memobus: nothing to write"},
      {errorOf(plain.WriteWords(ctx, kMW100, w101)),
       "memobus: 101 registers exceeds the 100 the controller allows per message"},
      {errorOf(extended.WriteWords(ctx, kMW100, w128)),
       "memobus: 128 registers needs the wide byte-count field of the extended frame layout, "
       "which this driver does not implement; split the write into blocks of 127 or fewer"},
      {errorOf(plain.WriteWords(ctx, {.type = RegisterType::kMW, .word = 32767},
                                std::vector<std::uint16_t>{1, 2})),
       "memobus: 2 registers from MW32767 run past MW32767"},
      {errorOf(plain.WriteBit(ctx, ib, true)), "memobus: only MB bits are writable, got IB"},
      {errorOf(plain.ReadWords(ctx, {.type = RegisterType::kMW, .word = 40000}, 1)),
       "memobus: MW word 40000 exceeds the maximum of 32767"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.error);
  EXPECT_TRUE(base::Is(cases[6].got, sources::kReadOnly));
  EXPECT_TRUE(base::Is(cases[11].got, sources::kReadOnly));
  EXPECT_FALSE(plain.Connected());
}

TEST(MemobusClient, SettingsAndConnectFailures) {
  const Config d = WithDefaults({.serialPort = "/dev/ttyS9"});
  EXPECT_EQ(d.framing, "rtu");
  EXPECT_EQ(d.baud, 19200);
  EXPECT_EQ(d.parity, "E");
  EXPECT_EQ(d.slave, 1);
  EXPECT_EQ(d.retries, 2);
  EXPECT_EQ(d.timeoutSec, 5);
  EXPECT_EQ(WithDefaults({.host = "h"}).framing, "tcp");
  EXPECT_EQ(WithDefaults({.host = "h"}).port, 502);

  struct ConnectCase {
    Config config;
    std::string error;
  };
  const ConnectCase cases[] = {
      {{.framing = "rtu"},
       "memobus: rtu framing needs a \"serialPort\" (or a \"host\" for a serial device server)"},
      {{.framing = "ascii"},
       "memobus: ascii framing needs a \"serialPort\" (or a \"host\" for a serial device server)"},
      {{}, "memobus: tcp framing needs a \"host\""},
      {{.framing = "udp", .host = "h"}, "memobus: unknown framing \"udp\" (use rtu, ascii, tcp)"},
      {{.host = "127.0.0.1", .slave = 64}, "memobus: slave must be 1-63, got 64"},
      {{.serialPort = "/nonexistent/tty"}, "memobus: opening serial port: "},
      // MBAP frames may go over a serial line: no host is asked for, the port is opened.
      {{.framing = "tcp", .serialPort = "/nonexistent/tty"}, "memobus: opening serial port: "},
      {{.host = "127.0.0.1", .port = 70000}, "memobus: port must be 1-65535, got 70000"},
  };
  for (const auto& c : cases) {
    Client client(c.config);
    auto st = client.Connect(base::Context());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(client.Connected());
  }
}

// The line opens with one stop bit and its parity by rule B (a pseudo terminal keeps the stop
// bits and the odd flag).
TEST(MemobusClient, OpensTheSerialLine) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.serialPort = pty.Path(), .parity = "O"});
  ASSERT_TRUE(client.Connect(base::Context()));
  const termios t = pty.Settings();
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & PARODD, 0u);
}

// Retries stop at the caller's deadline: a write behind a dead station ends by it.
TEST(MemobusClient, NoAttemptStartsAfterTheCallersDeadline) {
  ScriptedPeer peer([](PeerSession& s) {
    (void)s.Read(12);
    s.Silence(3s);
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeoutSec = 1, .retries = 5});
  const auto start = std::chrono::steady_clock::now();
  const std::uint16_t one[] = {1};
  auto st = client.WriteWords(base::Context().WithTimeout(1500ms), kMW100, one);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_LE(peer.Accepted(), 2);
}

TEST(MemobusClient, LongFloatAndLoopback) {
  ScriptedPeer peer([](PeerSession& s) {
    auto req = s.Read(12);
    EXPECT_EQ(Shown(req), "00 01 00 00 00 06 01 03 00 0A 00 02");
    s.Send(serialframe::EncodeMBAP(1, 1, StationHex("03 04 FF FE FF FF")));  // low half first
    req = s.Read(7 + 10);
    EXPECT_EQ(Shown(req), "00 02 00 00 00 0B 01 10 00 0A 00 02 04 00 00 3F C0");
    s.Send(serialframe::EncodeMBAP(2, 1, StationHex("10 00 0A 00 02")));
    req = s.Read(12);
    EXPECT_EQ(Shown(req), "00 03 00 00 00 06 01 08 00 00 A5 5A");
    s.Send(serialframe::EncodeMBAP(3, 1, StationHex("08 00 00 A5 5B")));
    (void)s.Read(1, 2s);  // until the client hangs up
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeoutSec = 1});
  base::Context ctx;
  const Address ml{.type = RegisterType::kML, .word = 10};
  EXPECT_EQ(client.ReadLong(ctx, ml).value(), -2);
  EXPECT_TRUE(client.WriteFloat(ctx, ml, 1.5f));
  auto echo = client.Loopback(ctx, 0xA55A);
  ASSERT_FALSE(echo);
  EXPECT_EQ(echo.error().Message(), "memobus: loopback echoed 0xA55B, sent 0xA55A");
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
