// The client against the scripted AMS router: Net Ids, connect, failures that keep or drop the
// link, the handle cache with its one refresh, and the handles released at close.
#include "protocols/twincat/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/twincat/test_router.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

struct TwincatRig {
  explicit TwincatRig(base::Duration timeout = 2s) : timeout(timeout) {}
  base::Duration timeout;
  FakeRouter router;
  ScriptedPeer peer{[this](PeerSession& s) { router.Serve(s); }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout}};
};

TEST(TwincatClient, ConnectsWithReadDeviceInfoAndDerivedNetIds) {
  TwincatRig rig;
  ASSERT_TRUE(rig.client.Connect(base::Context()).has_value());
  EXPECT_TRUE(rig.client.Connected());
  const NetIDs ids = rig.client.NetIds();
  EXPECT_EQ(ids.target.ToString(), "127.0.0.1.1.1");
  EXPECT_EQ(ids.source.ToString(), "127.0.0.1.1.1");  // from the connection's local address
  const auto seen = rig.router.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const AmsHeader& h = seen[0].header;
  EXPECT_EQ(h.command, kReadDeviceInfo);
  EXPECT_EQ(h.invokeId, 1u);
  EXPECT_EQ(h.state, kStateCommand);
  EXPECT_EQ(h.targetPort, 851);
  EXPECT_EQ(h.sourcePort, 33000);
  EXPECT_EQ(h.source, ids.source);
  EXPECT_TRUE(seen[0].data.empty());
}

TEST(TwincatClient, GivenNetIdsAndConfigurationErrors) {
  TwincatRig rig;
  Client given({.host = "127.0.0.1",
                .port = rig.peer.Port(),
                .targetNetId = "5.6.7.8.1.1",
                .targetPort = 801,
                .sourceNetId = "10.1.1.1.1.1"});
  ASSERT_TRUE(given.Connect(base::Context()).has_value());
  const AmsHeader h = rig.router.Seen().at(0).header;
  EXPECT_EQ(h.target.ToString(), "5.6.7.8.1.1");
  EXPECT_EQ(h.targetPort, 801);
  EXPECT_EQ(h.source.ToString(), "10.1.1.1.1.1");
  const int accepted = rig.peer.Accepted();

  struct Case {
    Config config;
    std::string error;
  };
  const Case cases[] = {
      {{.host = ""}, "twincat: device needs a \"host\""},
      {{.host = "plc1", .port = rig.peer.Port()},
       "twincat: no \"targetNetId\" given and \"plc1\" is not an IPv4 address to derive one from"},
      {{.host = "127.0.0.1", .port = rig.peer.Port(), .targetNetId = "1.2.3"},
       "twincat: AMS Net Id \"1.2.3\" must have six dotted parts, e.g. \"192.168.1.10.1.1\""},
      {{.host = "127.0.0.1", .port = rig.peer.Port(), .sourceNetId = "1.2.3.4.5.256"},
       "twincat: AMS Net Id part 6 of \"1.2.3.4.5.256\" must be 0-255"},
  };
  for (const Case& c : cases) {
    Client client(c.config);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same error at every attempt
      auto got = client.Read(base::Context(), 0x4020, 0, 2);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(rig.peer.Accepted(), accepted);  // no connection was tried
}

TEST(TwincatClient, DialFailureNamesTheAddress) {
  const auto port = static_cast<std::uint16_t>(tarveloquin::testing::FreePort());
  Client client({.host = "127.0.0.1", .port = port, .timeout = 1s});
  auto got = client.Connect(base::Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message().rfind(fmt::format("twincat: connecting to 127.0.0.1:{}: ", port), 0),
      0u)
      << got.error().Message();
}

TEST(TwincatClient, RouteErrorAtConnectKeepsTheLink) {
  TwincatRig rig;
  rig.router.SetOverride(
      [](PeerSession& s, int, const SeenAds& r) { return s.Send(ReplyTo(r.header, {}, 0x7)); });
  auto got = rig.client.Connect(base::Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "twincat: ReadDeviceInfo failed: target machine not found \u2014 is an AMS route "
            "configured for this client?");
  EXPECT_EQ(AdsCode(got.error()), 0x7u);
  EXPECT_TRUE(rig.client.Connected());
}

// One misbehaving answer to a Read of 0x4020:0 per row; after each the same client reads again.
TEST(TwincatClient, FailuresKeepOrDropTheLink) {
  using Answer = std::function<void(PeerSession&, const SeenAds&)>;
  auto reply = [](Bytes data, std::uint32_t error = 0, std::uint16_t state = 5) -> Answer {
    return [=](PeerSession& s, const SeenAds& r) { s.Send(ReplyTo(r.header, data, error, state)); };
  };
  auto edited = [](std::function<void(Bytes&)> edit) -> Answer {
    return [=](PeerSession& s, const SeenAds& r) {
      Bytes frame = ReplyTo(r.header, ReadReplyData({1, 2}));
      edit(frame);
      s.Send(frame);
    };
  };
  const std::string arrow = " \u2014 ";
  struct Case {
    std::string what;
    Answer answer;
    std::string error;  // the start of the message
    bool keeps;
    bool timesOut = false;
  };
  const std::vector<Case> cases = {
      {"header error", reply({}, 0x6),
       "twincat: Read failed: target port not found" + arrow + "is the PLC runtime started?", true},
      {"result error", reply(ResultOnly(0x700)),
       "twincat: Read(0x4020:0x0) failed: ADS error 1792 (0x700)", true},
      {"no response flag", reply(ReadReplyData({1, 2}), 0, 0x0004),
       "twincat: expected a response, got state flags 0x0004", true},
      {"short reply", reply(Bytes{0, 0, 0, 0, 9}), "twincat: short Read reply", true},
      {"more than asked", reply(ReadReplyData({1, 2, 3})),
       "twincat: reply declares 43 bytes, more than a Read reply holds (42)", false},
      {"another invoke id", edited([](Bytes& f) { f[34] += 1; }),
       "twincat: reply (command Read, invoke id ", false},
      {"another command", edited([](Bytes& f) { f[22] = kWrite; }),
       "twincat: reply (command Write, invoke id ", false},
      {"length 20", edited([](Bytes& f) {
         f.resize(26);
         f[2] = 20;
       }),
       "twincat: reply declares 20 bytes, below the AMS header size", false},
      {"oversized length", edited([](Bytes& f) { f[5] = 0x40; }),
       "twincat: reply declares 1073741866 bytes, more than a Read reply holds (42)", false},
      {"reserved bytes", edited([](Bytes& f) { f[1] = 1; }),
       "twincat: AMS/TCP reserved bytes are 0x0001, want 0x0000", false},
      {"data length past the frame", edited([](Bytes& f) { f[26] = 11; }),
       "twincat: AMS data length 11 exceeds the frame", false},
      {"cut body",
       [](PeerSession& s, const SeenAds& r) {
         s.SendCut(ReplyTo(r.header, ReadReplyData({1, 2})), 20);
       },
       "twincat: reading reply body: ", false},
      // Says nothing: the request is given up, the link kept for the next one.
      {"silence", [](PeerSession&, const SeenAds&) {}, "twincat: reading reply header: ", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only silence waits for the time-out; the other rows are answered at once, so a long one
    // keeps them steady on a loaded machine.
    TwincatRig rig(c.timesOut ? 1s : 5s);
    rig.router.SetOverride([&](PeerSession& s, int index, const SeenAds& r) {
      if (index != 0) return false;
      c.answer(s, r);
      return true;
    });
    auto got = rig.client.Read(base::Context(), 0x4020, 0, 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    EXPECT_EQ(rig.client.Connected(), c.keeps);
    EXPECT_EQ(base::IsTimeout(got.error()), c.timesOut);
    // The same client goes on: on the same connection, or on a new one.
    rig.router.SetOverride([](PeerSession& s, int, const SeenAds& r) {
      return s.Send(ReplyTo(r.header, ReadReplyData({7, 8})));
    });
    auto again = rig.client.Read(base::Context(), 0x4020, 0, 2);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, (Bytes{7, 8}));
    const auto seen = rig.router.Seen();
    EXPECT_EQ(seen.back().header.invokeId, 2u);  // the invoke id counts on across a reconnect
  }
}

// A request left unanswered keeps the link; its reply, should it come late, is passed over by
// its invoke id and the next request gets its own. A second one in a row ends the link.
TEST(TwincatClient, ARequestLeftUnansweredKeepsTheLink) {
  TwincatRig rig(1s);
  SeenAds first;
  rig.router.SetOverride([&](PeerSession& s, int index, const SeenAds& r) {
    switch (index) {
      case 0:
        first = r;
        return true;
      case 1:
        s.Send(ReplyTo(first.header, ReadReplyData({1, 2})));
        s.Send(ReplyTo(r.header, ReadReplyData({7, 8})));
        return true;
      case 2:
      case 3:
        return true;
      default:
        return false;
    }
  });
  auto got = rig.client.Read(base::Context(), 0x4020, 0, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsTimeout(got.error()));
  EXPECT_TRUE(rig.client.Connected());
  auto again = rig.client.Read(base::Context(), 0x4020, 0, 2);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, (Bytes{7, 8}));
  EXPECT_EQ(rig.peer.Accepted(), 1);
  // Two in a row: the runtime no longer listens.
  EXPECT_FALSE(rig.client.Read(base::Context(), 0x4020, 0, 2).has_value());
  EXPECT_TRUE(rig.client.Connected());
  EXPECT_FALSE(rig.client.Read(base::Context(), 0x4020, 0, 2).has_value());
  EXPECT_FALSE(rig.client.Connected());
}

TEST(TwincatClient, HandlesAreCachedAndRefreshedOnce) {
  TwincatRig rig;
  rig.router.Set("MAIN.fSpeed", {0, 0, 0x20, 0x41});
  const base::Context ctx;
  ASSERT_EQ(*rig.client.ReadSymbol(ctx, "MAIN.fSpeed", 4), (Bytes{0, 0, 0x20, 0x41}));
  ASSERT_TRUE(rig.client.ReadSymbol(ctx, "MAIN.fSpeed", 4).has_value());
  auto seen = rig.router.Seen();
  ASSERT_EQ(seen.size(), 3u);  // one handle request, two reads
  EXPECT_EQ(seen[0].header.command, kReadWrite);
  EXPECT_EQ(seen[0].header.invokeId, 1u);
  EXPECT_EQ(seen[2].header.invokeId, 3u);

  // The program was rebuilt: 0x711, one fresh handle, the read again.
  rig.router.Rebuild();
  ASSERT_TRUE(rig.client.WriteSymbol(ctx, "MAIN.fSpeed", Bytes{1, 2, 3, 4}).has_value());
  EXPECT_EQ(*rig.router.Get("MAIN.fSpeed"), (Bytes{1, 2, 3, 4}));
  rig.router.Rebuild();
  ASSERT_EQ(*rig.client.ReadSymbol(ctx, "MAIN.fSpeed", 4), (Bytes{1, 2, 3, 4}));
  seen = rig.router.Seen();
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[4].header.command, kReadWrite);
  EXPECT_EQ(seen[7].header.command, kReadWrite);

  // Either stale code renews the handle once; the same code a second time is returned.
  for (const std::uint32_t code : {kSymbolVersionInvalid, kSymbolNotFound}) {
    SCOPED_TRACE(code);
    rig.router.SetOverride([code](PeerSession& s, int, const SeenAds& r) {
      if (r.header.command != kRead) return false;
      return s.Send(ReplyTo(r.header, ResultOnly(code)));
    });
    const std::size_t before = rig.router.Seen().size();
    auto got = rig.client.ReadSymbol(ctx, "MAIN.fSpeed", 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(AdsCode(got.error()), code);
    const auto after = rig.router.Seen();
    ASSERT_EQ(after.size(), before + 3);  // read, handle, read
    EXPECT_EQ(after[before + 1].header.command, kReadWrite);
  }
  // Any other ADS error is returned at once, with the handle kept.
  rig.router.SetOverride([](PeerSession& s, int, const SeenAds& r) {
    if (r.header.command != kRead) return false;
    return s.Send(ReplyTo(r.header, ResultOnly(0x704)));
  });
  const std::size_t before = rig.router.Seen().size();
  auto got = rig.client.ReadSymbol(ctx, "MAIN.fSpeed", 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AdsCode(got.error()), 0x704u);
  EXPECT_EQ(rig.router.Seen().size(), before + 1);

  // An unknown name: the handle request's own error, nothing cached.
  rig.router.SetOverride(nullptr);
  got = rig.client.ReadSymbol(ctx, "MAIN.nope", 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "twincat: resolving symbol \"MAIN.nope\" failed: symbol not found \u2014 check the "
            "variable name and that the project is downloaded");
  EXPECT_TRUE(rig.client.Connected());
}

TEST(TwincatClient, CloseReleasesTheHandlesWhileConnected) {
  TwincatRig rig;
  const base::Context ctx;
  for (const char* name : {"A", "B", "C"}) {
    rig.router.Set(name, {0, 0});
    ASSERT_TRUE(rig.client.ReadSymbol(ctx, name, 2).has_value());
  }
  rig.client.Close();
  EXPECT_FALSE(rig.client.Connected());
  auto released = rig.router.Released();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::uint32_t>{0x1A, 0x1B, 0x1C}));
  const std::size_t before = rig.router.Seen().size();
  rig.client.Close();  // not connected: nothing sent
  EXPECT_EQ(rig.router.Seen().size(), before);

  // A failed release ends the releasing and never dials again.
  ASSERT_TRUE(rig.client.ReadSymbol(ctx, "A", 2).has_value());
  ASSERT_TRUE(rig.client.ReadSymbol(ctx, "B", 2).has_value());
  rig.router.SetOverride([](PeerSession& s, int, const SeenAds& r) {
    if (r.header.command != kWrite) return false;
    s.Close();
    return true;
  });
  const int accepted = rig.peer.Accepted();
  rig.client.Close();
  EXPECT_EQ(rig.peer.Accepted(), accepted);
  EXPECT_EQ(rig.router.Released().size(), 3u);
  EXPECT_FALSE(rig.client.Connected());
}

TEST(TwincatClient, AWriteBehindAHangingReadEndsAtItsOwnDeadline) {
  TwincatRig rig(1s);
  rig.router.SetOverride([](PeerSession& s, int index, const SeenAds&) {
    if (index != 0) return false;
    s.Silence(1500ms);
    return true;
  });
  std::thread reader([&] { (void)rig.client.Read(base::Context(), 0x4020, 0, 2); });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return rig.router.Seen().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  auto got = rig.client.Write(base::Context().WithTimeout(200ms), 0x4020, 0, Bytes{1, 2});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("twincat: waiting for the connection", 0), 0u);
  reader.join();
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
