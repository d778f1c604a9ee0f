// The client against a scripted server that answers as the MC protocol reference describes a 3E
// binary station: batch reads and writes of D (word) and M (bit), and the ways a station or the
// network can fail.
#include "protocols/melsec/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "protocols/melsec/test_station.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

using namespace std::chrono_literals;
using testing::PeerBytes;
using testing::PeerSession;

Address MelsecClientAt(std::string_view text) { return *ParseAddress(text); }

Client MelsecClient(const testing::ScriptedPeer& peer, base::Duration timeout = 1s) {
  return Client({.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout});
}

TEST(MelsecClient, ReadsAndWritesWordsAndBits) {
  MelsecMemory mem;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client = MelsecClient(peer);
  base::Context ctx;
  const std::uint16_t words[] = {0x1234, 0xBEEF};
  ASSERT_TRUE(client.WriteWords(ctx, MelsecClientAt("D100"), words));
  auto read = client.ReadWords(ctx, MelsecClientAt("D100"), 2);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Bytes{0x34, 0x12, 0xEF, 0xBE}));
  // Odd and even points in both nibbles, written and read back.
  const std::vector<bool> pattern{true, false, false, true, true};
  ASSERT_TRUE(client.WriteBits(ctx, MelsecClientAt("M10"), pattern));
  {
    std::lock_guard lock(mem.mu);
    EXPECT_TRUE(mem.m[10] && !mem.m[11] && !mem.m[12] && mem.m[13] && mem.m[14]);
  }
  auto bits = client.ReadBits(ctx, MelsecClientAt("M10"), 5);
  ASSERT_TRUE(bits) << bits.error().Message();
  EXPECT_EQ(*bits, pattern);
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(MelsecClient, RefusalsKeepTheLinkTransportFailuresDropIt) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&, const PeerBytes&)> answer;
    std::string message;  // the start of the error
    bool keeps;
  };
  const PeerBytes word{0x34, 0x12};
  const Case cases[] = {
      {"end code", [](PeerSession& s, const PeerBytes&) { s.Send(MelsecResponse(0xC059)); },
       "melsec: end code 0xC059: command/subcommand error", true},
      {"bad subheader",
       [](PeerSession& s, const PeerBytes&) {
         PeerBytes r = MelsecResponse(0, {0x34, 0x12});
         r[0] = 0xD4;
         s.Send(r);
       },
       "melsec: bad response subheader D4 00", true},
      {"length 1",
       [](PeerSession& s, const PeerBytes&) {
         s.Send(PeerBytes{0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x01, 0x00, 0x00});
       },
       "melsec: response too short (10 bytes)", true},
      {"fewer words than asked",
       [](PeerSession& s, const PeerBytes&) { s.Send(MelsecResponse(0)); },
       "melsec: response holds 0 bytes, 2 asked for", true},
      {"more words than asked",
       [](PeerSession& s, const PeerBytes&) {
         s.Send(MelsecResponse(0, {0x34, 0x12, 0x78, 0x56}));
       },
       "melsec: response holds 4 bytes, 2 asked for", true},
      {"split",
       [&](PeerSession& s, const PeerBytes&) { s.SendSplit(MelsecResponse(0, word), 3, 20ms); }, "",
       true},
      {"cut body",
       [&](PeerSession& s, const PeerBytes&) { s.SendCut(MelsecResponse(0, word), 11); },
       "melsec: reading response body", false},
      {"cut header",
       [&](PeerSession& s, const PeerBytes&) { s.SendCut(MelsecResponse(0, word), 5); },
       "melsec: reading response header", false},
      // The peer serves one connection at a time: the silence ends soon after the time-out, so
      // the client's second connection is served within its own.
      {"silence", [](PeerSession& s, const PeerBytes&) { s.Silence(400ms); },
       "melsec: reading response header", false},
      {"oversized length",
       [](PeerSession& s, const PeerBytes&) {
         // The length alone; the body never comes, and the client does not wait for it.
         s.Send(PeerBytes{0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0xFF, 0xFF});
       },
       "melsec: response length 65535 is above the 11 this request can be answered with", false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> answered{false};
    testing::ScriptedPeer peer([&](PeerSession& s) {
      // The first request gets the case's answer, every later one (on this connection when the
      // link was kept, on a new one when it was dropped) a good one.
      if (!answered.exchange(true)) {
        if (auto q = ReadMelsecRequest(s)) c.answer(s, *q);
      }
      while (auto q = ReadMelsecRequest(s, 2s)) s.Send(MelsecResponse(0, {0x01, 0x00}));
    });
    Client client = MelsecClient(peer, 300ms);
    base::Context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto got = client.ReadWords(ctx, MelsecClientAt("D100"), 1);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, word) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message) << c.name;
    }
    if (c.name == "oversized length") {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "read unread";
      EXPECT_TRUE(base::Is(got.error(), linkstream::kTooLong));
    }
    if (c.name == "silence") {
      EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
    }
    EXPECT_EQ(client.Connected(), c.keeps) << c.name;
    auto next = client.ReadWords(ctx, MelsecClientAt("D100"), 1);
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(*next, (Bytes{0x01, 0x00})) << c.name;
    EXPECT_EQ(peer.Accepted(), c.keeps ? 1 : 2) << c.name;
  }
}

TEST(MelsecClient, BitRepliesOfAnotherSizeAreRefusedOnTheLink) {
  struct Case {
    std::string name;
    PeerBytes data;  // the response data after the end code, to a read of 3 points
    std::string message;
  };
  const Case cases[] = {
      {"fewer", {0x10}, "melsec: short bit data"},
      {"more", {0x10, 0x01, 0x11}, "melsec: response holds 3 bytes, 2 asked for"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> answered{false};
    testing::ScriptedPeer peer([&](PeerSession& s) {
      if (!answered.exchange(true)) {
        if (ReadMelsecRequest(s)) s.Send(MelsecResponse(0, c.data));
      }
      while (ReadMelsecRequest(s, 2s)) s.Send(MelsecResponse(0, {0x10, 0x01}));
    });
    Client client = MelsecClient(peer, 300ms);
    base::Context ctx;
    auto got = client.ReadBits(ctx, MelsecClientAt("M0"), 3);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    EXPECT_TRUE(client.Connected()) << c.name;
    auto next = client.ReadBits(ctx, MelsecClientAt("M0"), 3);
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(*next, (std::vector<bool>{true, false, false})) << c.name;
    EXPECT_EQ(peer.Accepted(), 1) << c.name;
  }
}

TEST(MelsecClient, ALateResponseGoesWithItsConnection) {
  std::atomic<int> session{0};
  testing::ScriptedPeer peer([&](PeerSession& s) {
    const int n = ++session;
    auto q = ReadMelsecRequest(s);
    if (!q) return;
    if (n == 1) {
      s.Silence(300ms);  // past the client's time-out
      s.Send(MelsecResponse(0, {0x11, 0x11}));
      return;
    }
    s.Send(MelsecResponse(0, {0x22, 0x22}));
  });
  // The peer serves one connection at a time: the second waits until the first one's script ends.
  Client client = MelsecClient(peer, 250ms);
  base::Context ctx;
  auto late = client.ReadWords(ctx, MelsecClientAt("D0"), 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsTimeout(late.error())) << late.error().Message();
  auto next = client.ReadWords(ctx, MelsecClientAt("D0"), 1);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, (Bytes{0x22, 0x22}));
}

TEST(MelsecClient, ArgumentsAreCheckedBeforeConnecting) {
  testing::ScriptedPeer peer([](PeerSession& s) { s.Silence(1s); });
  Client client = MelsecClient(peer);
  base::Context ctx;
  struct Case {
    std::string name;
    base::Status got;
    std::string message;
  };
  auto status = [](auto r) -> base::Status {
    if (r) return {};
    return base::Fail(std::move(r.error()));
  };
  const std::uint16_t one[] = {1};
  const std::vector<std::uint16_t> tooManyWords(kMaxWriteWords + 1, 0);
  Address huge = MelsecClientAt("D0");
  huge.num = kMaxNumber + 1;
  const Case cases[] = {
      {"count 0", status(client.ReadWords(ctx, MelsecClientAt("D100"), 0)),
       "melsec: count must be positive"},
      {"bit count 0", status(client.ReadBits(ctx, MelsecClientAt("M1"), 0)),
       "melsec: count must be positive"},
      {"read bits of words", status(client.ReadBits(ctx, MelsecClientAt("D1"), 1)),
       "melsec: D is a word device; use ReadWords"},
      {"read words of bits", status(client.ReadWords(ctx, MelsecClientAt("X1"), 1)),
       "melsec: X is a bit device; use ReadBits"},
      {"write words to bits", client.WriteWords(ctx, MelsecClientAt("Y1"), one),
       "melsec: Y is a bit device; use WriteBits"},
      {"write bits to words", client.WriteBits(ctx, MelsecClientAt("W1"), {true}),
       "melsec: W is a word device; use WriteWords"},
      {"no bits", client.WriteBits(ctx, MelsecClientAt("M1"), {}), "melsec: no bits to write"},
      {"number past 24 bits", status(client.ReadWords(ctx, huge, 1)),
       "melsec: device number 16777216 of D must be 0-16777215"},
      {"too many points", status(client.ReadWords(ctx, MelsecClientAt("D0"), 65536)),
       "melsec: 65536 points are more than 65535"},
      // The request data length would pass its 16 bits.
      {"write past the length field", client.WriteWords(ctx, MelsecClientAt("D0"), tooManyWords),
       "melsec: 32762 words are more than the 32761 one write carries"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.name;
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(peer.Accepted(), 0);
}

TEST(MelsecClient, ARefusedConnectionIsDialledAgain) {
  const std::uint16_t port = testing::FreePort();
  Client client({.host = "127.0.0.1", .port = port, .timeout = 500ms});
  base::Context ctx;
  auto first = client.ReadWords(ctx, MelsecClientAt("D0"), 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message().rfind("melsec: connecting to 127.0.0.1: ", 0), 0u)
      << first.error().Message();
  EXPECT_FALSE(client.Connected());
  auto second = client.ReadWords(ctx, MelsecClientAt("D0"), 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message().rfind("melsec: connecting to", 0), 0u);
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec
