// The client against a scripted peer: the misbehaving PLCs a real server does not play.
#include "protocols/s7/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/isotcp/isotcp.hpp"
#include "protocols/s7/test_replies.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

const PeerBytes kCc = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};

// The reference of a request packet (TPKT + DT + S7 header).
std::uint16_t RefOf(const PeerBytes& packet) {
  return static_cast<std::uint16_t>((packet[11] << 8) | packet[12]);
}

PeerBytes Reply(std::uint16_t ref, const Bytes& params, const Bytes& data) {
  return isotcp::DataPacket(AckFor(ref, params, data));
}

// Answers the CR and the setup with a grant of `pdu`; false when the client went away.
bool Handshake(PeerSession& s, std::uint16_t pdu) {
  if (!s.ReadTpkt()) return false;
  s.Send(kCc);
  auto setup = s.ReadTpkt();
  if (!setup) return false;
  return s.Send(Reply(
      RefOf(*setup),
      {0xF0, 0, 0, 1, 0, 1, static_cast<std::uint8_t>(pdu >> 8), static_cast<std::uint8_t>(pdu)},
      {}));
}

// A read reply carrying `n` bytes of 0xAB.
PeerBytes ReadReply(std::uint16_t ref, std::size_t n) {
  Bytes data{0xFF, 0x04, static_cast<std::uint8_t>((n * 8) >> 8), static_cast<std::uint8_t>(n * 8)};
  data.insert(data.end(), n, 0xAB);
  return Reply(ref, {0x04, 0x01}, data);
}

Config LocalConfig(const ScriptedPeer& peer, base::Duration timeout = 2s) {
  return {.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout};
}

TEST(S7Client, PduGrantBounds) {
  struct Case {
    std::uint16_t grant;
    int pdu;  // 0: refused
    std::string error;
  };
  const Case cases[] = {
      {31, 0, "s7: implausible negotiated PDU size 31"},
      {32, 32, ""},
      {240, 240, ""},
      {65535, 960, ""},  // a grant above the size asked for is clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    ScriptedPeer peer([&](PeerSession& s) {
      Handshake(s, c.grant);
      s.Silence(200ms);
    });
    Client client(LocalConfig(peer));
    auto connected = client.Connect({});
    if (c.pdu == 0) {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().Message(), c.error);
      EXPECT_FALSE(client.Connected());
    } else {
      ASSERT_TRUE(connected.has_value()) << connected.error().Message();
      EXPECT_EQ(client.PDUSize(), c.pdu);
    }
  }
}

// Chunks of a 2000-byte read with a PDU of 960: 942, 942 and 116 bytes at the right addresses;
// a PDU of 32 gives 14 bytes a request.
TEST(S7Client, ReadsSplitByThePdu) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> asked;  // count, bit address
  ScriptedPeer peer([&](PeerSession& s) {
    Handshake(s, 960);
    while (auto req = s.ReadTpkt()) {
      const std::uint16_t count = static_cast<std::uint16_t>(((*req)[23] << 8) | (*req)[24]);
      asked.emplace_back(count, ((*req)[28] << 16) | ((*req)[29] << 8) | (*req)[30]);
      s.Send(ReadReply(RefOf(*req), count));
    }
  });
  Client client(LocalConfig(peer));
  auto bytes = client.ReadArea({}, kDataBlocks, 1, 10, 2000);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(bytes->size(), 2000u);
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> want = {
      {942, 80}, {942, (10 + 942) * 8}, {116, (10 + 1884) * 8}};
  EXPECT_EQ(asked, want);
}

TEST(S7Client, ReferenceWrapsAndAMismatchDropsTheLink) {
  std::vector<std::uint16_t> refs;
  std::atomic<bool> lie{false};
  ScriptedPeer peer([&](PeerSession& s) {
    Handshake(s, 240);
    while (auto req = s.ReadTpkt()) {
      refs.push_back(RefOf(*req));
      s.Send(ReadReply(static_cast<std::uint16_t>(RefOf(*req) + (lie ? 1 : 0)), 1));
    }
  });
  Client client(LocalConfig(peer));
  ASSERT_TRUE(client.Connect({}).has_value());
  client.SetSequenceForTest(65534);
  ASSERT_TRUE(client.ReadArea({}, kFlags, 0, 0, 1).has_value());
  ASSERT_TRUE(client.ReadArea({}, kFlags, 0, 0, 1).has_value());
  ASSERT_TRUE(client.ReadArea({}, kFlags, 0, 0, 1).has_value());
  EXPECT_EQ(refs, (std::vector<std::uint16_t>{65535, 1, 2}));
  lie = true;
  auto stray = client.ReadArea({}, kFlags, 0, 0, 1);
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().Message(), "s7: reply reference 4 does not match request 3");
  EXPECT_FALSE(client.Connected());
}

// A request left without one byte of reply keeps the link: its late reply (of other bytes) is
// read past by its reference and the next request gets its own. A second silence in a row drops
// the link.
TEST(S7Client, ASilentRequestKeepsTheLinkOnce) {
  std::atomic<int> requests{0};
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Handshake(s, 240)) return;
    while (auto req = s.ReadTpkt()) {
      const int n = ++requests;
      if (n == 1) {
        s.Silence(500ms);
        Bytes late{0xFF, 0x04, 0x00, 0x08, 0x11};
        s.Send(Reply(RefOf(*req), {0x04, 0x01}, late));
      } else if (n == 2 || n == 5) {
        s.Send(ReadReply(RefOf(*req), 1));
      }  // 3 and 4: silent
    }
  });
  Client client(LocalConfig(peer, 300ms));
  const auto silent = [&](bool connected) {
    auto got = client.ReadArea({}, kFlags, 0, 0, 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
    EXPECT_EQ(client.Connected(), connected);
  };
  silent(true);
  auto own = client.ReadArea({}, kFlags, 0, 0, 1);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(*own, (Bytes{0xAB}));  // not the late 0x11
  silent(true);
  silent(false);
  ASSERT_TRUE(client.ReadArea({}, kFlags, 0, 0, 1).has_value());
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(S7Client, RefusalsKeepTheLinkTransportFailuresDropIt) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&, std::uint16_t)> answer;
    std::string error;  // prefix
    bool keeps;
  };
  const Case cases[] = {
      {"item error",
       [](PeerSession& s, std::uint16_t ref) {
         s.Send(Reply(ref, {0x04, 0x01}, {0x0A, 0, 0, 0}));
       },
       "s7: item error 0x0A: object does not exist", true},
      {"longer than asked", [](PeerSession& s, std::uint16_t ref) { s.Send(ReadReply(ref, 3)); },
       "s7: short read: want 2 bytes, got 3", true},
      {"far longer than asked",
       [](PeerSession& s, std::uint16_t ref) { s.Send(ReadReply(ref, 900)); },
       "s7: TPKT length 925 is more than the reply can hold (35)", false},
      {"no reference",
       [](PeerSession& s, std::uint16_t) {
         s.Send(isotcp::DataPacket(Bytes{0x32, 0x03, 0x00}));
       },
       "s7: reply of 3 bytes carries no reference", false},
      {"split reply",
       [](PeerSession& s, std::uint16_t ref) { s.SendSplit(ReadReply(ref, 2), 4, 10ms); }, "",
       true},
      {"cut reply", [](PeerSession& s, std::uint16_t ref) { s.SendCut(ReadReply(ref, 2), 9); },
       "s7: reading TPKT body: ", false},
      {"trickle past the deadline",
       [](PeerSession& s, std::uint16_t ref) { s.Trickle(ReadReply(ref, 2), 60ms); },
       "s7: reading TPKT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      Handshake(s, 240);
      if (auto req = s.ReadTpkt()) c.answer(s, RefOf(*req));
      s.Silence(1s);
    });
    Client client(LocalConfig(peer, 500ms));
    const auto start = std::chrono::steady_clock::now();
    auto got = client.ReadArea({}, kDataBlocks, 1, 0, 2);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
    EXPECT_EQ(client.Connected(), c.keeps);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

TEST(S7Client, ArgumentChecksTouchNoConnection) {
  Client client({.host = "127.0.0.1", .port = 1});
  EXPECT_EQ(client.WriteBit({}, kFlags, 0, 0, 8, true).error().Message(),
            "s7: bit index 8 out of range 0..7");
  EXPECT_EQ(client.ReadArea({}, kTimers, 0, 0, 1).error().Message(),
            "s7: area 0x1D is not byte-addressable; use timer/counter access");
  EXPECT_EQ(client.ReadArea({}, kFlags, 0, 0, 0).error().Message(),
            "s7: read size must be positive");
  EXPECT_EQ(client.ReadTC({}, kFlags, 0, 1).error().Message(),
            "s7: area 0x83 is not a timer/counter area");
  EXPECT_EQ(client.WriteArea({}, kFlags, 0, 0, {}).error().Message(), "s7: no data to write");
  EXPECT_EQ(client.WriteTC({}, kTimers, 0, {}).error().Message(), "s7: no values to write");
  EXPECT_EQ(client.ReadArea({}, kDataBlocks, 1, 2097150, 4).error().Message(),
            "s7: byte 2097153 is past the last byte 2097151");
  EXPECT_FALSE(client.Connected());
}

// A write queued behind a read that the PLC answers slowly fails at its own deadline, not the
// read's; the read goes on.
TEST(S7Client, WriteTimesOutBehindALongRead) {
  std::atomic<bool> readArrived{false};
  ScriptedPeer peer([&](PeerSession& s) {
    Handshake(s, 240);
    while (auto req = s.ReadTpkt()) {
      if ((*req)[17] == 0x04) readArrived = true;
      s.Silence(800ms);
      s.Send((*req)[17] == 0x04 ? ReadReply(RefOf(*req), 1)
                                : Reply(RefOf(*req), {0x05, 0x01}, {0xFF}));
    }
  });
  Client client(LocalConfig(peer));
  ASSERT_TRUE(client.Connect({}).has_value());
  std::thread reader([&] { EXPECT_TRUE(client.ReadArea({}, kFlags, 0, 0, 1).has_value()); });
  // The read holds the exchange once the peer has it.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return readArrived.load(); }));
  const auto start = std::chrono::steady_clock::now();
  const std::uint8_t byte = 1;
  auto written =
      client.WriteArea(base::Context().WithTimeout(200ms), kFlags, 0, 0, ByteView(&byte, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  reader.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(base::IsTimeout(written.error())) << written.error().Message();
  EXPECT_LT(waited, 500ms);
  EXPECT_TRUE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
