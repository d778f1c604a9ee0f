// The client against a scripted controller: the failure table of the encapsulation, CIP refusals,
// sender contexts, and the misbehaving devices a real controller does not play.
#include "protocols/abcip/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/abcip/test_controller.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

Config AbcipLocal(std::uint16_t port, base::Duration timeout = 2s) {
  return {.host = "127.0.0.1", .port = port, .timeout = timeout};
}

// The reply frame to a request, carrying `cip` inside a successful Unconnected Send reply.
Bytes Wrapped(const SeenRequest& r, const Bytes& cip) {
  return RRDataReply(r.session, r.context, CipReplyOf(kUnconnectedSendService, 0, cip));
}

// A frame with the given header fields and body.
Bytes Frame(std::uint16_t command, std::uint32_t session, std::uint64_t context,
            std::uint32_t status, const Bytes& body) {
  Bytes out = enip::EncodeHeader({.command = command,
                                  .length = static_cast<std::uint16_t>(body.size()),
                                  .session = session,
                                  .status = status,
                                  .context = context});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A SendRRData body of `count` items followed by `items`.
Bytes ItemsBody(std::uint16_t count, const Bytes& items) {
  Bytes b = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(count), 0};
  b.insert(b.end(), items.begin(), items.end());
  return b;
}

struct Controller {
  FakeController fake;
  ScriptedPeer peer{[this](PeerSession& s) { fake.Serve(s); }};
  Controller() { fake.Set("Speed", kDint, {0x2A, 0, 0, 0}); }
};

// Each way a SendRRData exchange fails, with the connection dropped or kept: afterwards the same
// client reads again, on the same connection when it was kept and on a new one when it dropped.
TEST(AbcipClient, EncapsulationFailuresDropOrKeepTheLink) {
  struct Case {
    std::string name;
    std::function<std::optional<Bytes>(const SeenRequest&)> reply;  // empty bytes: say nothing
    std::string error;                                              // the start of the message
    bool kept;
  };
  const Case cases[] = {
      {"encapsulation status",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0x65, {});
       },
       "controllogix: encapsulation status 0x00000065", true},
      {"empty body",
       [](const SeenRequest& r) { return Frame(enip::kSendRRData, r.session, r.context, 0, {}); },
       "controllogix: SendRRData body too short", true},
      {"three items",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0,
                      ItemsBody(3, {0, 0, 0, 0, 0xB2, 0, 0, 0, 0, 0, 0, 0}));
       },
       "controllogix: expected 2 CPF items, got 3", true},
      {"truncated item",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0, ItemsBody(2, {0, 0}));
       },
       "controllogix: truncated CPF item", true},
      {"item overruns",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0, ItemsBody(2, {0, 0, 40, 0, 1}));
       },
       "controllogix: CPF item overruns packet", true},
      {"no data item",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0,
                      ItemsBody(2, {0, 0, 0, 0, 0xB1, 0, 0, 0}));
       },
       "controllogix: no unconnected data item in reply", true},
      {"header cut",
       [](const SeenRequest& r) {
         Bytes b = Wrapped(r, ReadTagReply(kDint, {1, 0, 0, 0}));
         b.resize(10);
         return b;
       },
       "controllogix: reading encapsulation header: ", false},
      {"body cut",
       [](const SeenRequest& r) {
         Bytes b = Wrapped(r, ReadTagReply(kDint, {1, 0, 0, 0}));
         b.resize(30);
         return b;
       },
       "controllogix: reading encapsulation body: ", false},
      {"another sender context",
       [](const SeenRequest& r) {
         return RRDataReply(
             r.session, r.context + 7,
             CipReplyOf(kUnconnectedSendService, 0, ReadTagReply(kDint, {1, 0, 0, 0})));
       },
       "controllogix: reply (command 0x006F, session 0x00C0FFEE, sender context 8) does not match "
       "the request (command 0x006F, session 0x00C0FFEE, sender context 1)",
       false},
      {"another session",
       [](const SeenRequest& r) {
         return RRDataReply(
             r.session + 1, r.context,
             CipReplyOf(kUnconnectedSendService, 0, ReadTagReply(kDint, {1, 0, 0, 0})));
       },
       "controllogix: reply (command 0x006F, session 0x00C0FFEF", false},
      {"another command",
       [](const SeenRequest& r) {
         return Frame(0x0070, r.session, r.context, 0, ItemsBody(2, {}));
       },
       "controllogix: reply (command 0x0070", false},
      {"length past what a reply holds",
       [](const SeenRequest& r) {
         return Frame(enip::kSendRRData, r.session, r.context, 0, Bytes(4000));
       },
       "controllogix: encapsulation length 4000 is more than the reply can hold (2048)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller ctl;
    ctl.fake.SetOverride([&](int index, const SeenRequest& r) -> std::optional<Bytes> {
      if (index == 0) return c.reply(r);
      return std::nullopt;
    });
    Client client(AbcipLocal(ctl.peer.Port(), 500ms));
    auto got = client.ReadTag(base::Context(), "Speed", 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
    EXPECT_EQ(client.Connected(), c.kept);
    auto again = client.ReadTag(base::Context(), "Speed", 1);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(again->type, kDint);
    EXPECT_EQ(ctl.peer.Accepted(), c.kept ? 1 : 2);
    // Sender contexts count on across the reconnect.
    EXPECT_EQ(ctl.fake.Seen().back().context, 2u);
  }
}

TEST(AbcipClient, SessionFailures) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&)> script;
    std::string error;
    bool timeout = false;
  };
  const Case cases[] = {
      {"handle 0",
       [](PeerSession& s) {
         s.Read(28);
         s.Send(RegisterReply(0));
         s.Silence(1s);
       },
       "controllogix: RegisterSession failed (status 0x00000000)"},
      {"status with a handle",
       [](PeerSession& s) {
         s.Read(28);
         s.Send(RegisterReply(5, 0x69));
         s.Silence(1s);
       },
       "controllogix: RegisterSession failed (status 0x00000069)"},
      {"reply cut",
       [](PeerSession& s) {
         s.Read(28);
         s.SendCut(RegisterReply(5), 12);
       },
       "controllogix: reading encapsulation header: "},
      {"silence",
       [](PeerSession& s) {
         s.Read(28);
         s.Silence(2s);
       },
       "controllogix: reading encapsulation header: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    Client client(AbcipLocal(peer.Port(), 300ms));
    auto started = std::chrono::steady_clock::now();
    auto got = client.Connect(base::Context());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
    EXPECT_EQ(base::IsTimeout(got.error()), c.timeout) << got.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(client.Connected());
  }
}

TEST(AbcipClient, DialFailureNamesTheAddress) {
  const int port = tarveloquin::testing::FreePort();
  Client client(AbcipLocal(static_cast<std::uint16_t>(port), 300ms));
  auto got = client.ReadTag(base::Context(), "Speed", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind(
                fmt::format("controllogix: connecting to 127.0.0.1:{}: ", port), 0),
            0u)
      << got.error().Message();
  EXPECT_FALSE(client.Connected());
}

TEST(AbcipClient, CipRepliesAndPartialTransfers) {
  Controller ctl;
  ctl.fake.SetOverride([](int index, const SeenRequest& r) -> std::optional<Bytes> {
    switch (index) {
      case 0:  // partial transfer of a read: accepted with its data
        return Wrapped(r, CipReplyOf(kReadTagService, 0x06, {0xC4, 0x00, 9, 0, 0, 0}));
      case 1:  // partial transfer of a write: refused
        return Wrapped(r, CipReplyOf(kWriteTagService, 0x06, {}));
      case 2:
        return Wrapped(r, CipReplyOf(kReadTagService, 0x04, {}, {0x0000}));
      case 3:
        return Wrapped(r, CipReplyOf(kReadTagService, 0x1F, {}));
      case 4:  // the Read Tag reply without the Unconnected Send around it
        return RRDataReply(r.session, r.context, ReadTagReply(kInt, {7, 0}));
      case 5:
        return Wrapped(r, CipReplyOf(kReadTagService, 0, {0xC4}));
      case 6:  // routing to the slot failed
        return RRDataReply(r.session, r.context,
                           CipReplyOf(kUnconnectedSendService, 0x01, {}, {0x0204}));
      default:
        return std::nullopt;
    }
  });
  Client client(AbcipLocal(ctl.peer.Port()));
  const base::Context ctx;
  auto partial = client.ReadTag(ctx, "Speed", 1);
  ASSERT_TRUE(partial.has_value()) << partial.error().Message();
  EXPECT_EQ(partial->type, kDint);
  EXPECT_EQ(partial->bytes, (Bytes{9, 0, 0, 0}));

  auto write = client.WriteTag(ctx, "Speed", kDint, 1, Bytes{1, 0, 0, 0});
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Message(), "controllogix: partial transfer");
  EXPECT_TRUE(base::Is(write.error(), kPartialTransfer));

  const std::string refusals[] = {
      "controllogix: CIP status 0x04: path segment error (tag may not exist)",
      "controllogix: CIP status 0x1F"};
  for (const std::string& want : refusals) {
    auto got = client.ReadTag(ctx, "Speed", 1);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
  auto bare = client.ReadTag(ctx, "Speed", 1);
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  EXPECT_EQ(bare->type, kInt);
  auto noType = client.ReadTag(ctx, "Speed", 1);
  ASSERT_FALSE(noType.has_value());
  EXPECT_EQ(noType.error().Message(), "controllogix: read reply missing type code");
  auto routed = client.ReadTag(ctx, "Speed", 1);
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().Message(), "controllogix: CIP status 0x01: connection failure");
  // Refusals keep the connection and the session.
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(ctl.peer.Accepted(), 1);
  for (const SeenRequest& r : ctl.fake.Seen()) EXPECT_EQ(r.session, 0x00C0FFEEu);
}

TEST(AbcipClient, SenderContextsCountOnAcrossReconnectsAndCloseUnregisters) {
  Controller ctl;
  Client client(AbcipLocal(ctl.peer.Port()));
  const base::Context ctx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.ReadTag(ctx, "Speed", 1).has_value());
  client.Close();
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.ReadTag(ctx, "Speed", 1).has_value());
  const auto seen = ctl.fake.Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].context, i + 1);
  EXPECT_EQ(ctl.peer.Accepted(), 2);
  client.Close();
  client.Close();  // without a connection: nothing
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return ctl.fake.Unregistered() == 2; }));
  EXPECT_EQ(ctl.fake.Unregistered(), 2);
}

TEST(AbcipClient, SplitAndTrickledRepliesAreReadWhole) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "split");
    FakeController fake;
    fake.Set("Speed", kReal, {0xC3, 0xF5, 0x48, 0x40});
    ScriptedPeer peer([&](PeerSession& s) {
      auto reg = ReadEncapMessage(s);
      if (!reg) return;
      s.SendSplit(RegisterReply(0x00C0FFEE), 3, 5ms);
      auto req = ReadEncapMessage(s);
      if (!req) return;
      const SeenRequest r = SeenOf(*req);
      const Bytes reply = Wrapped(r, fake.Answer(r.embedded));
      if (trickle) {
        s.Trickle(reply, 1ms);
      } else {
        s.SendSplit(reply, 4, 5ms);
      }
      s.Silence(1s);
    });
    Client client(AbcipLocal(peer.Port()));
    auto got = client.ReadTag(base::Context(), "Speed", 1);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->bytes, (Bytes{0xC3, 0xF5, 0x48, 0x40}));
  }
}

TEST(AbcipClient, SilentControllerTimesOutAndDrops) {
  Controller ctl;
  ctl.fake.SetOverride([](int, const SeenRequest&) -> std::optional<Bytes> { return Bytes{}; });
  Client client(AbcipLocal(ctl.peer.Port(), 300ms));
  auto got = client.ReadTag(base::Context(), "Speed", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("controllogix: reading encapsulation header: ", 0), 0u);
  EXPECT_FALSE(client.Connected());
}

TEST(AbcipClient, ArgumentChecksOpenNoConnection) {
  Controller ctl;
  Client client(AbcipLocal(ctl.peer.Port()));
  const base::Context ctx;
  const std::pair<base::Error, std::string> cases[] = {
      {client.ReadTag(ctx, "Speed", 0).error(), "controllogix: count must be positive"},
      {client.ReadTag(ctx, "Speed", 70000).error(), "controllogix: count must be at most 65535"},
      {client.ReadTag(ctx, "Motor..Speed", 1).error(),
       "controllogix: malformed tag \"Motor..Speed\""},
      {client.WriteTag(ctx, "Speed", kDint, 0, Bytes{}).error(),
       "controllogix: count must be positive"},
      {client.WriteTag(ctx, "", kDint, 1, Bytes{}).error(), "controllogix: empty tag name"},
      // The encapsulation's length field is 16 bits: a longer request is refused, not cut.
      {client.WriteTag(ctx, "Speed", kDint, 1, Bytes(70000, 0)).error(),
       "controllogix: a request of 70028 bytes is more than one SendRRData carries (65519)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got.Message(), want);
  EXPECT_EQ(ctl.peer.Accepted(), 0);
  EXPECT_FALSE(client.Connected());
}

// A write queued behind a read that the controller leaves hanging gives up at its own deadline.
TEST(AbcipClient, WriteTimesOutBehindALongRead) {
  Controller ctl;
  std::atomic<bool> readArrived{false};
  ctl.fake.SetOverride([&](int index, const SeenRequest&) -> std::optional<Bytes> {
    if (index != 0) return std::nullopt;
    readArrived = true;
    std::this_thread::sleep_for(800ms);
    return std::nullopt;
  });
  Client client(AbcipLocal(ctl.peer.Port(), 2s));
  std::thread reader([&] { EXPECT_TRUE(client.ReadTag(base::Context(), "Speed", 1).has_value()); });
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return readArrived.load(); }));
  const auto started = std::chrono::steady_clock::now();
  auto write =
      client.WriteTag(base::Context().WithTimeout(200ms), "Speed", kDint, 1, Bytes{1, 0, 0, 0});
  const auto waited = std::chrono::steady_clock::now() - started;
  reader.join();
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(base::IsTimeout(write.error())) << write.error().Message();
  EXPECT_LT(waited, 700ms);
  EXPECT_TRUE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
