// The client against a scripted controller: the initialisation, status refusals that keep the
// link, replies out of step that drop it, and the sequence number's wrap.
#include "protocols/gesrtp/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "protocols/gesrtp/test_plc.hpp"
#include "sources/answered.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

Address SrtpAt(std::string_view text) { return *ParseAddress(text); }

Client SrtpClientOf(const testing::ScriptedPeer& peer, base::Duration timeout = 1s) {
  return Client({.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout});
}

TEST(SrtpClient, InitRefusedWith0x00ClosesTheLink) {
  SrtpMemory mem;
  mem.initReply = 0x00;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem); });
  Client client = SrtpClientOf(peer);
  auto st = client.Connect(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "gesrtp: unexpected init response 0x00 (want 0x01)");
  EXPECT_FALSE(client.Connected());
  // Nothing answers the init at all: the time-out names the step.
  testing::ScriptedPeer mute([](PeerSession& s) { s.Silence(2s); });
  Client quiet = SrtpClientOf(mute, 200ms);
  auto silent = quiet.Connect(base::Context());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Message().starts_with("gesrtp: init response: "))
      << silent.error().Message();
  EXPECT_TRUE(base::IsTimeout(silent.error()));
}

TEST(SrtpClient, StatusRefusalsKeepTheLink) {
  struct Case {
    std::uint8_t major, minor;
    std::string message;
  };
  const Case cases[] = {
      {0x04, 0x02, "gesrtp: PLC status 0x04/0x02: invalid memory type or address out of range"},
      {0x01, 0x00, "gesrtp: PLC status 0x01/0x00: service request error"},
      {0x05, 0x01, "gesrtp: PLC status 0x05/0x01: request not supported"},
      {0x0E, 0x8D, "gesrtp: PLC status 0x0E/0x8D: see GE SRTP status table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SrtpMemory mem;
    mem.r[0] = 0x1234;
    bool refused = false;
    testing::ScriptedPeer peer([&](PeerSession& s) {
      ServeSrtp(s, mem, [&](PeerSession& session, const PeerBytes& req) {
        if (!refused) {
          refused = true;
          session.Send(SrtpReply(req[2], {}, c.major, c.minor));
        } else {
          session.Send(SrtpAnswer(mem, req));
        }
      });
    });
    Client client = SrtpClientOf(peer);
    base::Context ctx;
    auto first = client.ReadBytes(ctx, SrtpAt("R1"), 2);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), c.message);
    EXPECT_TRUE(client.Connected());
    auto second = client.ReadBytes(ctx, SrtpAt("R1"), 2);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, (Bytes{0x34, 0x12}));
    EXPECT_EQ(peer.Accepted(), 1);
    std::lock_guard lock(mem.mu);
    ASSERT_EQ(mem.requests.size(), 2u);
    EXPECT_EQ(mem.requests[0][2], 1);
    EXPECT_EQ(mem.requests[1][2], 2);
  }
}

TEST(SrtpClient, RepliesOutOfStepDropTheLink) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&, const PeerBytes&)> answer;
    std::string message;  // the start of the error
  };
  const Case cases[] = {
      {"wrong sequence",
       [](PeerSession& s, const PeerBytes& req) {
         s.Send(SrtpReply(static_cast<std::uint8_t>(req[2] + 1), {0x01, 0x00}));
       },
       "gesrtp: reply sequence 2 does not match request 1"},
      {"more data than asked",
       [](PeerSession& s, const PeerBytes& req) { s.Send(SrtpReply(req[2], Bytes(10, 0x55))); },
       "gesrtp: reply announces 10 data octets, more than the 2 asked for"},
      {"header cut",
       [](PeerSession& s, const PeerBytes& req) {
         s.SendCut(SrtpReply(req[2], {1, 0}), 30);
       },
       "gesrtp: reading response: "},
      {"data cut",
       [](PeerSession& s, const PeerBytes& req) {
         PeerBytes r = SrtpReply(req[2]);
         r[4] = 2;
         r.push_back(0x01);
         s.SendCut(r, r.size());
       },
       "gesrtp: reading response data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtpMemory mem;
    testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem, c.answer); });
    Client client = SrtpClientOf(peer, 300ms);
    auto read = client.ReadBytes(base::Context(), SrtpAt("R1"), 2);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Message().starts_with(c.message)) << read.error().Message();
    EXPECT_FALSE(client.Connected());
  }
}

// A reply in step but with fewer octets than asked keeps the link and is no answer: it proves no
// more than silence would; the next request gets its own answer.
TEST(SrtpClient, AReplyShortOfTheOctetsAskedIsNoAnswer) {
  SrtpMemory mem;
  mem.r[0] = 0x1234;
  std::atomic<int> request{0};
  testing::ScriptedPeer peer([&](PeerSession& s) {
    ServeSrtp(s, mem, [&](PeerSession& session, const PeerBytes& req) {
      if (++request == 1) {
        session.Send(SrtpReply(req[2], Bytes(9, 0x55)));  // 9 of the 10 octets asked
      } else {
        session.Send(SrtpAnswer(mem, req));
      }
    });
  });
  Client client = SrtpClientOf(peer, 300ms);
  auto read = client.ReadBytes(base::Context(), SrtpAt("R1"), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "gesrtp: reply holds 9 octets, 10 asked for");
  EXPECT_EQ(sources::HeardOf(read.error(), !client.Connected()), sources::Heard::kSilent);
  auto again = client.ReadBytes(base::Context(), SrtpAt("R1"), 2);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (Bytes{0x34, 0x12}));
  EXPECT_EQ(peer.Accepted(), 1);
}

// A request left without one octet of reply keeps the link: the late reply (of another value)
// is read past by its sequence number, and the next request gets its own. A second silence in a
// row ends the link.
TEST(SrtpClient, ASilentRequestKeepsTheLinkOnce) {
  SrtpMemory mem;
  mem.r[0] = 0x1234;
  std::atomic<int> request{0};
  testing::ScriptedPeer peer([&](PeerSession& s) {
    ServeSrtp(s, mem, [&](PeerSession& session, const PeerBytes& req) {
      const int n = ++request;
      if (n == 1) {
        session.Silence(500ms);
        session.Send(SrtpReply(req[2], {0x99, 0x99}));
      } else if (n == 2 || n == 5) {
        session.Send(SrtpAnswer(mem, req));
      }  // 3 and 4: silent
    });
  });
  Client client = SrtpClientOf(peer, 300ms);
  base::Context ctx;
  const auto silent = [&](bool connected) {
    auto read = client.ReadBytes(ctx, SrtpAt("R1"), 2);
    ASSERT_FALSE(read);
    EXPECT_TRUE(base::IsTimeout(read.error())) << read.error().Message();
    EXPECT_TRUE(read.error().Message().starts_with("gesrtp: reading response: "));
    EXPECT_EQ(client.Connected(), connected);
  };
  const auto answered = [&] {
    auto read = client.ReadBytes(ctx, SrtpAt("R1"), 2);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, (Bytes{0x34, 0x12}));
  };
  silent(true);
  answered();  // not the late 0x9999
  silent(true);
  silent(false);
  answered();
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(SrtpClient, SequenceStartsAtOneAndWrapsFrom255To0) {
  SrtpMemory mem;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem); });
  Client client = SrtpClientOf(peer);
  base::Context ctx;
  ASSERT_TRUE(client.ReadBytes(ctx, SrtpAt("R1"), 2));
  client.SetSequenceForTest(254);
  ASSERT_TRUE(client.ReadBytes(ctx, SrtpAt("R1"), 2));
  ASSERT_TRUE(client.ReadBytes(ctx, SrtpAt("R1"), 2));
  std::lock_guard lock(mem.mu);
  ASSERT_EQ(mem.requests.size(), 3u);
  const std::uint8_t want[] = {1, 255, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mem.requests[i][2], want[i]);
    EXPECT_EQ(mem.requests[i][30], want[i]);
  }
}

TEST(SrtpClient, ArgumentChecksSendNothing) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  EXPECT_EQ(client.ReadBytes(ctx, SrtpAt("R1"), 0).error().Message(),
            "gesrtp: count must be positive");
  EXPECT_EQ(client.WriteBytes(ctx, SrtpAt("R1"), 0, Bytes{1, 2}).error().Message(),
            "gesrtp: nothing to write");
  EXPECT_EQ(client.WriteBytes(ctx, SrtpAt("R1"), 1, {}).error().Message(),
            "gesrtp: nothing to write");
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
