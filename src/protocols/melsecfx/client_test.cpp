// The client against a scripted PLC on a pseudo terminal (the programming port) and behind a
// scripted serial gateway.
#include "protocols/melsecfx/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/melsecfx/test_frames.hpp"
#include "sources/answered.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;

Address FxClientAt(std::string_view text) { return *ParseAddress(text); }

// One request as the PLC reads it: STX to ETX, then the two checksum digits.
std::string ReadFxRequest(const TestPty& pty) {
  std::string frame = pty.ReadUntil(kEtx);
  if (frame.empty()) return frame;
  return frame + pty.Read(2);
}

// A reply frame with its checksum.
std::string FxReply(std::string_view hex) { return Frame(hex); }

Client FxSerialClient(const TestPty& pty, base::Duration timeout = 1s) {
  return Client({.serialPort = pty.Path(), .timeout = timeout});
}

// The byte address of a read request ("0", four hex digits of address, two of count).
int FxRequestedAddress(const std::string& request) {
  if (request.size() < 8) return -1;
  return std::stoi(request.substr(2, 4), nullptr, 16);
}

TEST(FxClient, ReadsWritesAndForcesOnTheProgrammingPort) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = FxSerialClient(pty);
  std::thread plc([&] {
    EXPECT_EQ(ReadFxRequest(pty), Frame("010C802"));
    pty.Send("\x06\x15zz" + FxReply("3412"));  // noise ahead of the STX
    EXPECT_EQ(ReadFxRequest(pty), Frame("110C8023412"));
    pty.Send("\x06");
    EXPECT_EQ(ReadFxRequest(pty), Frame("70008"));
    pty.Send("\x15");
    EXPECT_EQ(ReadFxRequest(pty), Frame("0008001"));
    pty.Send(FxReply("08"));
    EXPECT_EQ(ReadFxRequest(pty), Frame("0010002"));
    pty.Send(FxReply("8001"));
    EXPECT_EQ(ReadFxRequest(pty), Frame("010C802"));
    pty.Send(
        "\x02"
        "3412\x03"
        "cd");
  });
  base::Context ctx;
  auto word = client.ReadWords(ctx, FxClientAt("D100"), 1);
  ASSERT_TRUE(word) << word.error().Message();
  EXPECT_EQ(*word, (Bytes{0x34, 0x12}));
  const std::uint8_t data[] = {0x34, 0x12};
  auto wrote = client.WriteWords(ctx, FxClientAt("D100"), data);
  EXPECT_TRUE(wrote) << wrote.error().Message();
  auto nak = client.WriteBit(ctx, FxClientAt("M0"), true);
  ASSERT_FALSE(nak);
  EXPECT_EQ(nak.error().Message(), "melsecfx: PLC returned NAK");
  EXPECT_TRUE(client.Connected());
  auto x3 = client.ReadBits(ctx, FxClientAt("X3"), 1);
  ASSERT_TRUE(x3) << x3.error().Message();
  EXPECT_EQ(*x3, (std::vector<bool>{true}));
  auto m7 = client.ReadBits(ctx, FxClientAt("M7"), 2);
  ASSERT_TRUE(m7) << m7.error().Message();
  EXPECT_EQ(*m7, (std::vector<bool>{true, true}));
  auto lower = client.ReadWords(ctx, FxClientAt("D100"), 1);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(), "melsecfx: read reply checksum cd, want CD");
  EXPECT_TRUE(client.Connected());
  plc.join();
}

TEST(FxClient, ASilentPlcEndsInOneTimeOut) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = FxSerialClient(pty, 150ms);
  base::Context ctx;
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string prefix;
  };
  const std::uint8_t data[] = {1, 0};
  const Case cases[] = {
      {"read",
       [&]() -> base::Status {
         auto r = client.ReadWords(ctx, FxClientAt("D0"), 1);
         return r ? base::Status{} : base::Fail(std::move(r.error()));
       },
       "melsecfx: reading reply: "},
      {"write", [&] { return client.WriteWords(ctx, FxClientAt("D0"), data); },
       "melsecfx: reading ack: "},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::IsTimeout(st.error())) << c.name << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
    EXPECT_FALSE(client.Connected()) << c.name;
    (void)ReadFxRequest(pty);
  }
}

TEST(FxClient, RepliesOutOfStepDropTheLinkRefusalsKeepIt) {
  struct Case {
    std::string name;
    std::string reply;
    std::function<base::Status(Client&, const base::Context&)> run;
    std::string message;
    bool keeps;
    // What the failed exchange says of the PLC: a reply of another length is no answer.
    sources::Heard heard;
  };
  auto readD0 = [](Client& c, const base::Context& ctx) -> base::Status {
    auto r = c.ReadWords(ctx, FxClientAt("D0"), 1);
    return r ? base::Status{} : base::Fail(std::move(r.error()));
  };
  auto readM7 = [](Client& c, const base::Context& ctx) -> base::Status {
    auto r = c.ReadBits(ctx, FxClientAt("M7"), 2);
    return r ? base::Status{} : base::Fail(std::move(r.error()));
  };
  auto forceY0 = [](Client& c, const base::Context& ctx) {
    return c.WriteBit(ctx, FxClientAt("Y0"), false);
  };
  const Case cases[] = {
      {"longer than asked", FxReply("341200"), readD0,
       "melsecfx: reading reply: more than the 4 hex digits asked for", false,
       sources::Heard::kLinkDown},
      {"noise without end", std::string(5000, 'z'), readD0,
       "melsecfx: reading reply: more than 4096 bytes before STX", false,
       sources::Heard::kLinkDown},
      {"fewer bytes than asked", FxReply("34"), readD0,
       "melsecfx: reply holds 1 bytes, 2 asked for", true, sources::Heard::kSilent},
      {"short bit data", FxReply("80"), readM7, "melsecfx: short bit data", true,
       sources::Heard::kSilent},
      {"unexpected ack", "\x07", forceY0, "melsecfx: unexpected ack byte 0x07", true,
       sources::Heard::kAnswered},
  };
  for (const Case& c : cases) {
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = FxSerialClient(pty, 300ms);
    std::thread plc([&] {
      EXPECT_FALSE(ReadFxRequest(pty).empty()) << c.name;
      pty.Send(c.reply);
    });
    base::Context ctx;
    auto st = c.run(client, ctx);
    plc.join();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_EQ(client.Connected(), c.keeps) << c.name;
    EXPECT_EQ(tarveloquin::testing::HeardName(sources::HeardOf(st.error(), !client.Connected())),
              tarveloquin::testing::HeardName(c.heard))
        << c.name;
  }
}

TEST(FxClient, ArgumentsAndOpeningTheLine) {
  Client client({.serialPort = "/nonexistent/ttyFX", .timeout = 200ms});
  base::Context ctx;
  auto open = client.WriteBit(ctx, FxClientAt("M0"), true);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message().rfind("melsecfx: opening serial port: ", 0), 0u)
      << open.error().Message();
  struct Case {
    std::string name;
    base::Status got;
    std::string message;
  };
  auto status = [](auto r) -> base::Status {
    if (r) return {};
    return base::Fail(std::move(r.error()));
  };
  const std::uint8_t data[] = {1, 0};
  Address past = FxClientAt("D30719");
  Address huge = FxClientAt("D0");
  huge.num = 0x7FFFFFFF;
  const Case cases[] = {
      {"count 0", status(client.ReadWords(ctx, FxClientAt("D1"), 0)),
       "melsecfx: count must be positive"},
      {"bits of a word", status(client.ReadBits(ctx, FxClientAt("D1"), 1)),
       "melsecfx: D is a word device"},
      {"words of a bit", status(client.ReadWords(ctx, FxClientAt("X1"), 1)),
       "melsecfx: X is a bit device"},
      {"write to a bit", client.WriteWords(ctx, FxClientAt("M1"), data),
       "melsecfx: M is a bit device"},
      {"force a word", client.WriteBit(ctx, FxClientAt("D1"), true),
       "melsecfx: D is a word device"},
      {"past 0xFFFF", status(client.ReadWords(ctx, past, 2)),
       "melsecfx: 4 bytes at 0xFFFE pass address 0xFFFF"},
      // Its byte address would overflow and wrap back into the map.
      {"a number made by hand", status(client.ReadWords(ctx, huge, 1)),
       "melsecfx: device number 2147483647 of D passes address 0xFFFF"},
      {"more than a count", status(client.ReadWords(ctx, FxClientAt("D0"), 128)),
       "melsecfx: 256 bytes are more than 255"},
      {"a count whose bytes pass an int",
       status(client.ReadWords(ctx, FxClientAt("D0"), 0x7FFFFFFF)),
       "melsecfx: 4294967294 bytes are more than 255"},
      {"bits past an int", status(client.ReadBits(ctx, FxClientAt("M7"), 0x7FFFFFFF)),
       "melsecfx: 2147483647 bits are more than 2040"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.name;
  }
}

// X10 answers just after the time-out. The next request reads one byte of the bit image as well,
// so nothing in the late answer tells it apart: the line must be quiet before the next request
// goes out, and X0 must read its own value, never X10's.
TEST(FxClient, ALateReplyNeverAnswersTheNextRequest) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  constexpr auto kTimeout = 600ms;
  Client client = FxSerialClient(pty, kTimeout);
  std::thread plc([&] {
    EXPECT_EQ(ReadFxRequest(pty), FxPortFrame("0008101"));  // X10: one byte at 0x0081
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kTimeout + 100ms);
    pty.Send(FxPortFrame("01"));
    EXPECT_EQ(ReadFxRequest(pty), FxPortFrame("0008001"));  // X0: one byte at 0x0080
    pty.Send(FxPortFrame("00"));
  });
  base::Context ctx;
  auto x10 = client.ReadBits(ctx, FxClientAt("X10"), 1);
  // A machine stalled past the time-out may still take the answer in time: then it is X10's.
  if (x10) {
    EXPECT_EQ(*x10, (std::vector<bool>{true}));
  } else {
    EXPECT_TRUE(base::IsTimeout(x10.error())) << x10.error().Message();
  }
  auto x0 = client.ReadBits(ctx, FxClientAt("X0"), 1);
  plc.join();
  ASSERT_TRUE(x0) << x0.error().Message();
  EXPECT_EQ(*x0, (std::vector<bool>{false}));
}

// Bursts of noise just ahead of each answer, some with an STX of their own: a read gives its own
// word or an error, never the word of the request before it. D0 and D1 are read in turn; noise
// that cannot be a reply is passed over, a frame that fails its check fails the read.
TEST(FxClient, NoiseBeforeAnswersNeverGivesAWrongValue) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = FxSerialClient(pty, 600ms);
  std::mt19937 rng(20240611);
  std::string random(48, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xFF);
  enum class Then { kAnswered, kFailed, kEither };
  struct Burst {
    std::string bytes;
    Then then;
  };
  const Burst bursts[] = {
      {"zz\x15\x06", Then::kAnswered},                         // no STX at all
      {"\x02zzzzzzzzzz", Then::kAnswered},                     // an STX, then no reply
      {std::string("\x02") + "3412", Then::kAnswered},         // a cut start, then the reply
      {std::string("\x02") + "12\x03" + "00", Then::kFailed},  // a frame with a wrong sum
      {random, Then::kEither},
      {"", Then::kAnswered},
  };
  constexpr int kRounds = 2;
  const int requests = static_cast<int>(std::size(bursts)) * 2 * kRounds;
  auto burstOf = [&](int request) -> const Burst& {
    return bursts[static_cast<std::size_t>(request / 2) % std::size(bursts)];
  };
  std::thread plc([&] {
    for (int i = 0; i < requests; ++i) {
      const std::string request = ReadFxRequest(pty);
      if (request.empty()) return;
      pty.Send(burstOf(i).bytes);
      std::this_thread::sleep_for(50ms);  // the answer follows the noise
      pty.Send(FxPortFrame(FxRequestedAddress(request) == 0x1000 ? "3412" : "7856"));
    }
  });
  base::Context ctx;
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    const bool d0 = i % 2 == 0;
    auto word = client.ReadWords(ctx, FxClientAt(d0 ? "D0" : "D1"), 1);
    if (word) {
      EXPECT_EQ(*word, d0 ? (Bytes{0x34, 0x12}) : (Bytes{0x78, 0x56}));
      EXPECT_NE(burstOf(i).then, Then::kFailed);
    } else {
      EXPECT_NE(burstOf(i).then, Then::kAnswered) << word.error().Message();
    }
  }
  plc.join();
}

TEST(FxClient, ThroughASerialGateway) {
  testing::ScriptedPeer gateway([](testing::PeerSession& s) {
    auto request = s.Read(Frame("010C802").size());
    if (!request) return;
    const std::string got(request->begin(), request->end());
    EXPECT_EQ(got, Frame("010C802"));
    const std::string reply = FxReply("3412");
    s.SendSplit(testing::PeerBytes(reply.begin(), reply.end()), 3, 10ms);
  });
  Client client({.host = "127.0.0.1", .port = gateway.Port(), .timeout = 1s});
  base::Context ctx;
  auto word = client.ReadWords(ctx, FxClientAt("D100"), 1);
  ASSERT_TRUE(word) << word.error().Message();
  EXPECT_EQ(*word, (Bytes{0x34, 0x12}));
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
