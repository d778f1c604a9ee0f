#include "protocols/isotcp/isotcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::isotcp {
namespace {

using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;

const PeerBytes kConfirm = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};

TEST(IsoTcp, ConnectRequestAndDataPacketBytes) {
  EXPECT_EQ(ConnectRequest(0x0100, 0x0102),
            (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                   0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02}));
  const Bytes message(2000, 0x55);
  const Bytes packet = DataPacket(message);
  ASSERT_EQ(packet.size(), 2007u);  // one TPKT, beyond the 1024-byte TPDU size asked for
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 7),
            (Bytes{0x03, 0x00, 0x07, 0xD7, 0x02, 0xF0, 0x80}));
}

TEST(IsoTcp, HeaderAndBodyChecks) {
  struct Case {
    Bytes header;
    std::size_t maxBody;
    std::optional<std::size_t> body;
    std::string error;
  };
  const Case cases[] = {
      {{3, 0, 0, 4}, kMaxBody, 0, ""},
      {{3, 0xFF, 0, 7}, kMaxBody, 3, ""},  // the reserved byte is not examined
      {{3, 0, 0, 3}, kMaxBody, std::nullopt, "s7: bad TPKT length 3"},
      {{3, 0, 0, 0}, kMaxBody, std::nullopt, "s7: bad TPKT length 0"},
      {{2, 0, 0, 7}, kMaxBody, std::nullopt, "s7: bad TPKT version 2"},
      // A length beyond what the request can be answered with is refused before reading, in
      // the words the other encapsulations use: TPKT lengths both, the header counted.
      {{3, 0, 0, 104}, 100, 100, ""},
      {{3, 0, 0, 105},
       100,
       std::nullopt,
       "s7: TPKT length 105 is more than the reply can hold (104)"},
      {{3, 0, 0xFF, 0xFF},
       100,
       std::nullopt,
       "s7: TPKT length 65535 is more than the reply can hold (104)"},
  };
  for (const Case& c : cases) {
    auto got = BodyLength(kS7, c.header, c.maxBody);
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_FALSE(IsConfirm(Bytes{}));
  for (std::uint8_t code : {0xD1, 0x80, 0x70}) EXPECT_FALSE(IsConfirm(Bytes{0x06, code}));
  EXPECT_TRUE(IsConfirm(Bytes{0x06, 0xD0}));
  EXPECT_EQ(DataOf(kS7Plus, Bytes{}).error().Message(), "s7plus: expected COTP DT TPDU");
  // Neither the length indicator nor the end-of-TSDU flag is examined.
  const Bytes unflagged{0x05, 0xF0, 0x00, 0xAA};
  auto data = DataOf(kS7, unflagged);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(Bytes(data->begin(), data->end()), Bytes{0xAA});
}

Endpoint LocalEndpoint(const ScriptedPeer& peer, base::Duration timeout = std::chrono::seconds(2)) {
  return {.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout, .remoteTsap = 0x0102};
}

TEST(IsoTcp, ConnectSendsRequestAndAcceptsConfirm) {
  std::optional<PeerBytes> request;
  std::optional<PeerBytes> data;
  ScriptedPeer peer([&](PeerSession& s) {
    request = s.ReadTpkt();
    s.SendSplit(kConfirm, 3, std::chrono::milliseconds(5));
    data = s.ReadTpkt();
    s.Send(DataPacket(Bytes{0x32, 0x03}));
  });
  auto conn = Connect({}, kS7, LocalEndpoint(peer));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(request, ConnectRequest(0x0100, 0x0102));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ASSERT_TRUE(Send({}, *conn, Bytes{0x32, 0x01}, deadline).has_value());
  auto reply = RecvData({}, *conn, kS7, deadline);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(*reply, (Bytes{0x32, 0x03}));
  EXPECT_EQ(data, DataPacket(Bytes{0x32, 0x01}));
}

TEST(IsoTcp, ConnectFailuresAreWordedPerClient) {
  struct Case {
    std::string name;
    const Variant* variant;
    std::function<void(PeerSession&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"disconnect request", &kS7,
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x07, 0x02, 0x80, 0x00});
       },
       "s7: COTP connection refused (check rack/slot/TSAP)"},
      {"empty body", &kFetchWrite,
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x04});
       },
       "fetchwrite: COTP connection refused (check TSAPs)"},
      {"bad version", &kS7Plus,
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(PeerBytes{0x02, 0x00, 0x00, 0x07});
       },
       "s7plus: bad TPKT version 2"},
      {"cut in the body", &kS7,
       [](PeerSession& s) {
         s.ReadTpkt();
         s.SendCut(kConfirm, 6);
       },
       "s7: reading TPKT body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    auto conn = Connect({}, *c.variant, LocalEndpoint(peer));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message().substr(0, c.error.size()), c.error);
  }
}

TEST(IsoTcp, SilentPeerTimesOutAtTheDeadline) {
  ScriptedPeer peer([](PeerSession& s) {
    s.ReadTpkt();
    s.Silence(std::chrono::seconds(3));
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connect({}, kS7, LocalEndpoint(peer, std::chrono::milliseconds(200)));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::IsTimeout(conn.error())) << conn.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(conn.error().Message().rfind("s7: reading TPKT header: ", 0), 0u);
}

TEST(IsoTcp, RefusedDialNamesTheAddress) {
  std::uint16_t port = 0;
  {
    ScriptedPeer closed([](PeerSession&) {});
    port = closed.Port();
  }
  auto conn =
      Connect({}, kS7, {.host = "127.0.0.1", .port = port, .timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message().rfind(fmt::format("s7: connecting to 127.0.0.1:{}: ", port), 0),
            0u)
      << conn.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::isotcp
