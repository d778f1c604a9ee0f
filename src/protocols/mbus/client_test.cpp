#include "protocols/mbus/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocols/mbus/test_meter.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

using namespace std::chrono_literals;

Bytes Hex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

Config PtyMeter(const linkstream::TestPty& pty, std::uint8_t address,
                std::shared_ptr<linkstream::Lines> lines = nullptr) {
  return {.serialPort = pty.Path(), .address = address, .timeout = 200ms, .lines = lines};
}

TEST(MbusClient, ConfigDefaultsAndValidation) {
  const Config serial = WithDefaults({.serialPort = "/dev/ttyS0"});
  EXPECT_EQ(serial.mode, "serial");
  EXPECT_EQ(serial.baud, 2400);
  EXPECT_EQ(serial.address, 1);  // never primary address 0
  EXPECT_EQ(serial.timeout, 5s);
  EXPECT_EQ(serial.retries, 2);
  const Config selected = WithDefaults({.host = "gw", .secondaryAddress = "7856341242040107"});
  EXPECT_EQ(selected.mode, "tcp");
  EXPECT_EQ(selected.address, 0);

  struct Case {
    Config c;
    std::string error;
  };
  const Case cases[] = {
      {{.mode = "tcp"}, "mbus: tcp mode needs a \"host\""},
      {{.mode = "serial"}, "mbus: serial mode needs a \"serialPort\""},
      {{.mode = "radio"}, "mbus: unknown mode \"radio\" (use serial, tcp)"},
      {{.mode = "tcp", .host = "gw", .secondaryAddress = "12345"},
       "mbus: secondary address \"12345\" must be 16 hex digits (id, manufacturer, version, "
       "medium)"},
      {{.mode = "tcp", .host = "gw", .secondaryAddress = "78563412420401G7"},
       "mbus: secondary address \"78563412420401G7\" contains a non-hex character"},
      {{.mode = "tcp", .host = "gw", .address = 251},
       "mbus: primary address 251 is above the maximum of 250"},
      {{.mode = "tcp", .host = "gw", .address = 250}, ""},
      {{.mode = "tcp", .host = "gw", .address = 255, .secondaryAddress = " 7856341242040107 "}, ""},
  };
  for (const Case& c : cases) {
    auto st = Validate(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // A missing port shows at the first exchange, before any line is taken.
  Client none(Config{.mode = "serial"});
  auto st = none.Connect(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mbus: serial mode needs a \"serialPort\"");
}

// SND_NKE, then REQ_UD2 with the frame count bit 1, 0, 1: a request that timed out still flips
// the bit, and its repeats carry the same bytes.
TEST(MbusClient, FrameCountBitOverTheLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::vector<Bytes> seen;
  std::thread meter([&] {
    // SND_NKE, one answered request, three silent attempts, one answered request.
    for (int i = 0; i < 6; ++i) {
      auto f = testmeter::ReadFrom(pty);
      if (!f) return;
      seen.push_back(*f);
      if (i == 0) pty.Send(testmeter::kAckByte);
      if (i == 1 || i == 5) pty.Send(testmeter::ValueReply(5, 1234));
    }
  });
  Client c(PtyMeter(pty, 5));
  ASSERT_TRUE(c.Connect(base::Context()));
  auto first = c.ReadData(base::Context());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->records.size(), 3u);
  EXPECT_EQ(first->records[0].value, 1234);
  EXPECT_EQ(first->header.id, "12345678");
  auto silent = c.ReadData(base::Context());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::IsTimeout(silent.error())) << silent.error().Message();
  EXPECT_TRUE(silent.error().Message().starts_with("mbus: reading reply: "))
      << silent.error().Message();
  EXPECT_FALSE(c.Connected());  // the failed exchange closed the port
  auto third = c.ReadData(base::Context());
  ASSERT_TRUE(third) << third.error().Message();
  meter.join();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], Hex("10 40 05 45 16"));
  EXPECT_EQ(seen[1], Hex("10 7B 05 80 16"));
  for (int i = 2; i < 5; ++i) EXPECT_EQ(seen[i], Hex("10 5B 05 60 16")) << i;
  EXPECT_EQ(seen[5], Hex("10 7B 05 80 16"));
}

// A stray byte fails an attempt; the next attempt starts on flushed input and succeeds.
TEST(MbusClient, BadStartByteIsRepeated) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::thread meter([&] {
    if (!testmeter::ReadFrom(pty)) return;
    pty.Send(std::string("\x00\x00\x00", 3) + testmeter::ValueReply(1, 7));
    if (!testmeter::ReadFrom(pty)) return;
    pty.Send(testmeter::ValueReply(1, 8));
  });
  Client c(PtyMeter(pty, 0));
  auto t = c.ReadData(base::Context());
  meter.join();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->records[0].value, 8);
}

// The meter's answers to REQ_UD2 that carry no telegram.
TEST(MbusClient, RepliesWithoutATelegram) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {testmeter::kAckByte,
       "mbus: the meter acknowledged REQ_UD2 with 0xE5 instead of sending data"},
      {"\x68\x03\x03\x68\x08\x01\x72\x7B\x16",
       "mbus: the meter replied with no user data (C=0x08, CI=0x72)"},
      {testmeter::Reply(1, Hex("01 02"), kCiAppError),
       "mbus: the meter reported an application error: 01 02"},
      {testmeter::Reply(1, Hex("04"), kCiAlarm), "mbus: the meter reported an alarm status: 04"},
      {testmeter::Reply(1, Hex("01 02 03 04"), kCiFixed),
       "mbus: the meter replied with the fixed data structure (CI 0x73), which this driver does "
       "not decode; it carries two bare counters with no DIF/VIF description"},
      {testmeter::Reply(1, Hex("01"), 0x78), "mbus: unexpected CI field 0x78 in the reply"},
      {testmeter::Reply(1, Hex("7A 56 34 12 42 04 01 07 2A 00 00 00")),
       "mbus: identification number is not valid BCD (7A 56 34 12)"},
  };
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client c(PtyMeter(pty, 1));
  for (const Case& k : cases) {
    std::thread meter([&] {
      if (testmeter::ReadFrom(pty)) pty.Send(k.reply);
    });
    auto t = c.ReadData(base::Context());
    meter.join();
    ASSERT_FALSE(t) << k.error;
    EXPECT_EQ(t.error().Message(), k.error);
    EXPECT_TRUE(c.Connected()) << k.error;  // refusals keep the link
  }
}

// The 76h telegram decodes as 72h does; ReadRecent answers from it within its age.
TEST(MbusClient, ReadRecentServesTheLastTelegram) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  base::FakeClock clock;
  Config cfg = PtyMeter(pty, 1);
  cfg.clock = &clock;
  Client c(cfg);
  std::atomic<int> requests{0};
  std::thread meter([&] {
    for (int i = 0; i < 2; ++i) {
      if (!testmeter::ReadFrom(pty)) return;
      ++requests;
      pty.Send(testmeter::Reply(1, testmeter::UserData("01 7A 01"), kCiVariableAlt));
    }
  });
  ASSERT_TRUE(c.ReadRecent(base::Context(), 1s));
  clock.Advance(900ms);
  ASSERT_TRUE(c.ReadRecent(base::Context(), 1s));
  EXPECT_EQ(requests.load(), 1);
  clock.Advance(200ms);
  ASSERT_TRUE(c.ReadRecent(base::Context(), 1s));
  meter.join();
  EXPECT_EQ(requests.load(), 2);
}

// With a secondary address the meter is selected first and every frame goes to FDh.
TEST(MbusClient, SecondarySelection) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::vector<Bytes> seen;
  std::thread meter([&] {
    for (int i = 0; i < 2; ++i) {
      auto f = testmeter::ReadFrom(pty);
      if (!f) return;
      seen.push_back(*f);
      pty.Send(i == 0 ? testmeter::kAckByte : testmeter::ValueReply(9, 3));
    }
  });
  Config cfg = PtyMeter(pty, 0);
  cfg.secondaryAddress = "7856341242040107";
  Client c(cfg);
  ASSERT_TRUE(c.Connect(base::Context()));
  auto t = c.ReadData(base::Context());  // the meter answers from its own primary address
  meter.join();
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Hex("68 0B 0B 68 53 FD 52 78 56 34 12 42 04 01 07 04 16"));
  EXPECT_EQ(seen[1], Hex("10 7B FD 78 16"));

  // A meter that answers the selection with a frame refuses it.
  std::thread refusing([&] {
    if (testmeter::ReadFrom(pty)) pty.Send(testmeter::ValueReply(9, 3));
  });
  Client d(cfg);
  auto st = d.Connect(base::Context());
  refusing.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mbus: the meter did not accept the secondary address selection");
}

// Meters 1 and 2 on one port: a reply naming meter 1 is passed over by meter 2's client, and two
// clients polling at once never interleave their exchanges.
TEST(MbusClient, MetersShareOneLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto lines = std::make_shared<linkstream::Lines>();
  {
    std::thread meter([&] {
      if (!testmeter::ReadFrom(pty)) return;
      pty.Send(testmeter::ValueReply(1, 100) + testmeter::ValueReply(2, 200));
    });
    Client two(PtyMeter(pty, 2, lines));
    auto t = two.ReadData(base::Context());
    meter.join();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->records[0].value, 200);
  }
  {
    std::thread meter([&] {
      for (int i = 0; i < 3; ++i) {
        if (!testmeter::ReadFrom(pty)) return;
        pty.Send(testmeter::ValueReply(1, 100));
      }
    });
    Client two(PtyMeter(pty, 2, lines));
    auto t = two.ReadData(base::Context());
    meter.join();
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::IsTimeout(t.error())) << t.error().Message();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> interleaved{0};
  std::thread meters([&] {
    while (!stop) {
      auto f = testmeter::ReadFrom(pty, 100ms);
      if (!f || f->size() != 5) continue;
      // A second request before this one is answered would be interleaving.
      if (!pty.Read(1, 20ms).empty()) ++interleaved;
      pty.Send(testmeter::ValueReply((*f)[2], (*f)[2] * 100U));
    }
  });
  Client one(PtyMeter(pty, 1, lines));
  Client two(PtyMeter(pty, 2, lines));
  std::atomic<int> wrong{0};
  auto poll = [&](Client& c, double want) {
    for (int i = 0; i < 15; ++i) {
      auto t = c.ReadData(base::Context());
      if (!t || t->records.empty() || t->records[0].value != want) ++wrong;
    }
  };
  std::thread a([&] { poll(one, 100); });
  std::thread b([&] { poll(two, 200); });
  a.join();
  b.join();
  stop = true;
  meters.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(interleaved.load(), 0);
  EXPECT_EQ(lines->Size(), 1u);
}

// Over TCP every failed attempt closes the connection and the next one dials anew; the last
// attempt's error is returned.
TEST(MbusClient, TcpAttemptsReconnect) {
  tarveloquin::testing::ScriptedPeer peer([](tarveloquin::testing::PeerSession& s) {
    if (testmeter::ReadFrom(s, 2s)) s.Silence(200ms);
  });
  Client c(Config{.host = "127.0.0.1", .port = peer.Port(), .timeout = 150ms});
  auto t = c.ReadData(base::Context());
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::IsTimeout(t.error())) << t.error().Message();
  EXPECT_FALSE(c.Connected());
  // One connection per attempt (the peer takes them one after another).
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return peer.Accepted() == 3; }));
  EXPECT_EQ(peer.Accepted(), 3);

  tarveloquin::testing::ScriptedPeer good([](tarveloquin::testing::PeerSession& s) {
    if (auto f = testmeter::ReadFrom(s, 2s)) {
      const std::string r = testmeter::ValueReply(1, 42);
      s.SendSplit(Bytes(r.begin(), r.end()), 3, 10ms);
    }
  });
  Client g(Config{.host = "127.0.0.1", .port = good.Port(), .timeout = 1s});
  auto ok = g.ReadData(base::Context());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->records[1].value, 0.042);
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
