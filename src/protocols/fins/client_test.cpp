#include "protocols/fins/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "protocols/fins/test_replies.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::fins {
namespace {

using namespace std::chrono_literals;
using testing::PeerBytes;

Address FinsAt(std::string_view text) { return *ParseAddress(text); }

const std::uint8_t kFinsWords[] = {0x12, 0x34, 0x56, 0x78};

Client UdpClient(std::uint16_t port, base::Duration timeout = 1s) {
  return Client({.host = "127.0.0.1", .port = port, .timeout = timeout});
}

TEST(FinsClient, LastOctet) {
  EXPECT_EQ(LastOctet("192.168.1.20"), 0x14);
  EXPECT_EQ(LastOctet("::ffff:10.0.0.7"), 7);
  EXPECT_EQ(LastOctet("plc.local"), 1);
  EXPECT_EQ(LastOctet("fe80::1"), 1);
}

TEST(FinsClient, UdpReadsWordsAndBits) {
  std::mutex mu;
  std::vector<PeerBytes> seen;
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    std::lock_guard lock(mu);
    seen.push_back(request);
    if (request[12] == 0x30) return {FinsResponseTo(request, 0, Bytes{0x01})};
    return {FinsResponseTo(request, 0, kFinsWords)};
  });
  Client client = UdpClient(peer.Port());
  base::Context ctx;
  auto data = client.ReadWords(ctx, FinsAt("D100"), 2);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, Bytes(std::begin(kFinsWords), std::end(kFinsWords)));
  auto bits = client.ReadBits(ctx, FinsAt("CIO5.15"), 1);
  ASSERT_TRUE(bits) << bits.error().Message();
  EXPECT_EQ(*bits, std::vector<bool>{true});
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // DA1 from the host's last byte (127.0.0.1), SA1 1, SID 1, then 2.
  EXPECT_EQ(seen[0], (PeerBytes{0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01,
                                0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02}));
  EXPECT_EQ(seen[1][9], 2);
}

TEST(FinsClient, SidWrapsFrom255To0) {
  std::mutex mu;
  std::vector<int> sids;
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    std::lock_guard lock(mu);
    sids.push_back(request[9]);
    return {FinsResponseTo(request, 0, kFinsWords)};
  });
  Client client = UdpClient(peer.Port());
  client.SetSidForTest(254);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.ReadWords(base::Context(), FinsAt("D0"), 2));
  std::lock_guard lock(mu);
  EXPECT_EQ(sids, (std::vector<int>{255, 0, 1}));
}

TEST(FinsClient, UdpSkipsStaleAndStrayDatagrams) {
  testing::ScriptedUdpPeer peer([](const PeerBytes& request) -> std::vector<PeerBytes> {
    PeerBytes stale = FinsResponseTo(request, 0, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    stale[9] = static_cast<std::uint8_t>(request[9] - 1);  // a late answer to the last request
    PeerBytes otherCommand = FinsResponseTo(request, 0, Bytes{0, 0, 0, 0});
    otherCommand[11] = 0x02;
    return {stale, otherCommand, FinsResponseTo(request, 0, kFinsWords)};
  });
  Client client = UdpClient(peer.Port());
  auto data = client.ReadWords(base::Context(), FinsAt("D100"), 2);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, Bytes(std::begin(kFinsWords), std::end(kFinsWords)));
}

TEST(FinsClient, RefusalsKeepTheSocketSilenceDropsIt) {
  struct Case {
    std::string name;
    std::function<std::vector<PeerBytes>(const PeerBytes&)> answer;
    std::string error;
    bool connected;
  };
  const Case cases[] = {
      {"end code",
       [](const PeerBytes& r) { return std::vector<PeerBytes>{FinsResponseTo(r, 0x1103)}; },
       "fins: end code 0x1103: address out of range", true},
      {"other end code",
       [](const PeerBytes& r) { return std::vector<PeerBytes>{FinsResponseTo(r, 0x1001)}; },
       "fins: end code 0x1001: see FINS end-code table", true},
      {"too short", [](const PeerBytes&) { return std::vector<PeerBytes>{PeerBytes(10, 0)}; },
       "fins: response too short (10 bytes)", true},
      {"fewer bytes",
       [](const PeerBytes& r) {
         return std::vector<PeerBytes>{FinsResponseTo(r, 0, Bytes{0x12, 0x34})};
       },
       "fins: response holds 2 bytes, 4 asked for", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedUdpPeer peer(c.answer);
    Client client = UdpClient(peer.Port());
    auto data = client.ReadWords(base::Context(), FinsAt("D100"), 2);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Message(), c.error);
    EXPECT_EQ(client.Connected(), c.connected);
  }
  testing::ScriptedUdpPeer silent([](const PeerBytes&) { return std::vector<PeerBytes>{}; });
  Client client = UdpClient(silent.Port(), 150ms);
  const auto start = std::chrono::steady_clock::now();
  auto data = client.ReadWords(base::Context(), FinsAt("D100"), 2);
  ASSERT_FALSE(data);
  EXPECT_TRUE(base::IsTimeout(data.error())) << data.error().Message();
  EXPECT_TRUE(data.error().Message().starts_with("fins: udp read: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(client.Connected());
}

TEST(FinsClient, ArgumentsAreCheckedBeforeAnythingIsSent) {
  Client client = UdpClient(1);
  base::Context ctx;
  auto errorOf = [](const auto& result) {
    return result ? std::string() : result.error().Message();
  };
  EXPECT_EQ(errorOf(client.ReadWords(ctx, FinsAt("D1.2"), 1)),
            "fins: D is a bit address; use ReadBits");
  EXPECT_EQ(errorOf(client.ReadWords(ctx, FinsAt("D1"), 0)), "fins: count must be positive");
  EXPECT_EQ(errorOf(client.WriteWords(ctx, FinsAt("CIO1.2"), 1, Bytes{0, 1})),
            "fins: CIO is a bit address; use WriteBits");
  EXPECT_EQ(errorOf(client.ReadBits(ctx, FinsAt("W1"), 1)),
            "fins: W is a word address; use ReadWords");
  EXPECT_EQ(errorOf(client.ReadBits(ctx, FinsAt("W1.1"), 0)), "fins: count must be positive");
  EXPECT_EQ(errorOf(client.WriteBits(ctx, FinsAt("H1"), {true})),
            "fins: H is a word address; use WriteWords");
  EXPECT_EQ(errorOf(client.WriteBits(ctx, FinsAt("H1.1"), {})), "fins: no bits to write");
  EXPECT_FALSE(client.Connected());
}

TEST(FinsClient, ConnectFailures) {
  struct Case {
    Config config;
    std::string error;
  };
  const Case cases[] = {
      {{.serialPort = "/dev/ttyS0"}, "fins: serial FINS is not supported; use omron-hostlink"},
      {{.mode = "ftp", .host = "127.0.0.1"}, "fins: unknown mode \"ftp\" (use udp, tcp, serial)"},
  };
  for (const Case& c : cases) {
    Client client(c.config);
    auto st = client.Connect(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(client.Connected());
  }
}

// The node-address handshake answered with client node 5 and server node 10.
bool FinsHandshake(testing::PeerSession& s) {
  if (!s.Read(20)) return false;
  return s.Send(FinsTcpPacket(Bytes{0, 0, 0, 5, 0, 0, 0, 10}, kTcpNodeResponse));
}

// One FINS/TCP request of `frameSize` bytes: header and frame.
std::optional<PeerBytes> FinsTcpRequest(testing::PeerSession& s, std::size_t frameSize = 18) {
  auto packet = s.Read(16 + frameSize);
  if (!packet) return std::nullopt;
  return PeerBytes(packet->begin() + 16, packet->end());
}

TEST(FinsClient, TcpHandshakeSetsTheNodes) {
  std::mutex mu;
  PeerBytes frame;
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    if (!FinsHandshake(s)) return;
    auto request = FinsTcpRequest(s);
    if (!request) return;
    {
      std::lock_guard lock(mu);
      frame = *request;
    }
    s.Send(FinsTcpPacket(FinsResponseTo(*request, 0, kFinsWords)));
    s.Silence(1s);
  });
  Client client({.mode = "tcp", .host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  auto data = client.ReadWords(base::Context(), FinsAt("D100"), 2);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, Bytes(std::begin(kFinsWords), std::end(kFinsWords)));
  std::lock_guard lock(mu);
  ASSERT_EQ(frame.size(), 18u);
  EXPECT_EQ(frame[4], 10);  // DA1: the server node
  EXPECT_EQ(frame[7], 5);   // SA1: the client node
}

TEST(FinsClient, TcpFailures) {
  struct Case {
    std::string name;
    testing::ScriptedPeer::Script script;
    std::string error;
    bool connected;
  };
  const Case cases[] = {
      {"short node response",
       [](testing::PeerSession& s) {
         if (!s.Read(20)) return;
         s.Send(FinsTcpPacket(Bytes{0, 0, 0, 5}, kTcpNodeResponse));
         s.Silence(1s);
       },
       "fins: unexpected node-address response", false},
      {"length past the bound",
       [](testing::PeerSession& s) {
         if (!FinsHandshake(s) || !FinsTcpRequest(s)) return;
         s.Send(PeerBytes{'F', 'I', 'N', 'S', 0, 0, 0x13, 0x88, 0, 0, 0, 2, 0, 0, 0, 0});
         s.Silence(1s);
       },
       "fins: bad FINS/TCP length 5000", false},
      {"another SID",
       [](testing::PeerSession& s) {
         if (!FinsHandshake(s)) return;
         auto request = FinsTcpRequest(s);
         if (!request) return;
         PeerBytes stale = FinsResponseTo(*request, 0, kFinsWords);
         stale[9] = 200;
         s.Send(FinsTcpPacket(stale));
         s.Silence(1s);
       },
       "fins: response SID 200 command 0101 does not answer SID 1 command 0101", false},
      {"other packet command",
       [](testing::PeerSession& s) {
         if (!FinsHandshake(s) || !FinsTcpRequest(s)) return;
         s.Send(FinsTcpPacket(Bytes{0, 0, 0, 0}, 3));
         s.Silence(1s);
       },
       "fins: unexpected FINS/TCP command 0x3", true},
      {"end code",
       [](testing::PeerSession& s) {
         if (!FinsHandshake(s)) return;
         auto request = FinsTcpRequest(s);
         if (!request) return;
         s.Send(FinsTcpPacket(FinsResponseTo(*request, 0x2002)));
         s.Silence(1s);
       },
       "fins: end code 0x2002: data protected / read-only", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedPeer peer(c.script);
    Client client({.mode = "tcp", .host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
    auto data = client.ReadWords(base::Context(), FinsAt("D100"), 2);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Message(), c.error);
    EXPECT_EQ(client.Connected(), c.connected);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
