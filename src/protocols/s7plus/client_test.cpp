// The client against a scripted CPU: the session, the numbering, both reply layouts, the
// telegrams a CPU may put in front of a response and the replies that drop the link.
#include "protocols/s7plus/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "protocols/isotcp/isotcp.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

const PeerBytes kPlusCc = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};
constexpr std::uint32_t kSession = 0x12C;

// What the CPU saw of one request packet (TPKT, DT, telegram header, then the request data).
struct Seen {
  std::uint8_t version = 0;
  std::uint16_t function = 0;
  std::uint16_t seq = 0;
  std::uint32_t session = 0;
};

Seen SeenOf(const PeerBytes& p) {
  return {
      .version = p[8],
      .function = static_cast<std::uint16_t>((p[14] << 8) | p[15]),
      .seq = static_cast<std::uint16_t>((p[18] << 8) | p[19]),
      .session = static_cast<std::uint32_t>((p[20] << 24) | (p[21] << 16) | (p[22] << 8) | p[23])};
}

// Response data with `body`, sent in a telegram of `version`.
Bytes ResponseData(std::uint16_t function, std::uint16_t seq, const Bytes& body,
                   std::uint32_t session = kSession) {
  Bytes out{0x32,
            0x00,
            0x00,
            static_cast<std::uint8_t>(function >> 8),
            static_cast<std::uint8_t>(function),
            0x00,
            0x00,
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq),
            static_cast<std::uint8_t>(session >> 24),
            static_cast<std::uint8_t>(session >> 16),
            static_cast<std::uint8_t>(session >> 8),
            static_cast<std::uint8_t>(session)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

PeerBytes Packet(const Bytes& data, std::uint8_t version = kVersionData) {
  return isotcp::DataPacket(BuildTelegram(version, data));
}

const PeerBytes kKeepAlive =
    isotcp::DataPacket(Bytes{0x72, 0xFF, 0x00, 0x00, 0x72, 0xFF, 0x00, 0x00});

// Answers the CR and the CreateObject with session `session`; false when the client went away.
bool PlusHandshake(PeerSession& s, std::uint32_t session = kSession) {
  if (!s.ReadTpkt()) return false;
  s.Send(kPlusCc);
  auto create = s.ReadTpkt();
  if (!create) return false;
  return s.Send(Packet(ResponseData(kCreateObject, SeenOf(*create).seq, {0x00}, session)));
}

Config PeerConfig(const ScriptedPeer& peer, base::Duration timeout = 2s) {
  return {.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout};
}

const Item kSpeedItem{.symbol = "Motor.Speed", .type = "real"};
const Bytes kFortyTwo{0x00, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00};

std::string TextOf(const base::Result<tags::AnyValue>& r) {
  return r.has_value() ? "value " + tags::FormatValue(*r) : r.error().Message();
}

std::vector<std::string> TextsOf(const ItemResults& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(TextOf(r));
  return out;
}

// The session id of the CreateObject response goes into every request; the numbers run 1, 2 …
// and after 0xFFFF come back to 1; the CreateObject went out as version 1.
TEST(S7PlusClient, SessionAndSequence) {
  std::mutex mu;
  std::vector<Seen> seen;
  ScriptedPeer peer([&](PeerSession& s) {
    if (!s.ReadTpkt()) return;
    s.Send(kPlusCc);
    while (auto req = s.ReadTpkt()) {
      const Seen got = SeenOf(*req);
      {
        std::lock_guard lock(mu);
        seen.push_back(got);
      }
      if (got.function == kCreateObject) {
        s.Send(Packet(ResponseData(kCreateObject, got.seq, {0x00})));
      } else {
        s.Send(Packet(ResponseData(kGetMultiVariables, got.seq, kFortyTwo)));
      }
    }
  });
  Client client(PeerConfig(peer));
  ASSERT_TRUE(client.Connect({}).has_value());
  EXPECT_EQ(client.Session(), kSession);
  EXPECT_EQ(TextsOf(client.Read({}, std::span<const Item>(&kSpeedItem, 1))),
            std::vector<std::string>{"value 42"});
  client.SetSequenceForTest(0xFFFE);
  client.Read({}, std::span<const Item>(&kSpeedItem, 1));
  client.Read({}, std::span<const Item>(&kSpeedItem, 1));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].version, kVersionSetup);
  EXPECT_EQ(seen[0].function, kCreateObject);
  EXPECT_EQ(seen[0].session, 0u);
  EXPECT_EQ(seen[0].seq, 1);
  const std::uint16_t seqs[] = {2, 0xFFFF, 1};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].version, kVersionData);
    EXPECT_EQ(seen[i].function, kGetMultiVariables);
    EXPECT_EQ(seen[i].session, kSession);
    EXPECT_EQ(seen[i].seq, seqs[i - 1]);
  }
}

// Reads answered one way each: what the items get and whether the link stays.
TEST(S7PlusClient, RepliesAndTheLink) {
  const Item pair[] = {{"A", "INT"}, {"B", "Dint"}};
  Bytes digest{0x01, 0x20};
  digest.insert(digest.end(), 32, 0x5A);
  struct Case {
    std::string name;
    std::function<void(PeerSession&, std::uint16_t)> answer;
    std::vector<std::string> want;  // a prefix of each item's text
    bool keeps;
    std::span<const Item> items = {};  // the pair when empty
  };
  const Case cases[] = {
      {"primary layout",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(Packet(ResponseData(kGetMultiVariables, seq,
                                    {0x00, 0x00, 0x07, 0xFF, 0xFE, 0x00, 0x00, 0x08, 0x7F})));
       },
       {"value -2", "value -1"},
       true},
      {"alternative layout with an item error",
       [](PeerSession& s, std::uint16_t seq) {
         Bytes data = ResponseData(kGetMultiVariables, seq, {});
         data.resize(9);
         data.insert(data.end(),
                     {0x00, 0x00, 0x02, 0x00, 0x08, 0x7F, 0x00, 0x01, 0x81, 0x05, 0x00});
         s.Send(Packet(data));
       },
       {"s7plus: item error 0x85 for \"A\"", "value -1"},
       true},
      {"the worked alternative reply",
       [](PeerSession& s, std::uint16_t seq) {
         Bytes data = ResponseData(kGetMultiVariables, seq, {});
         data.resize(9);
         data.insert(data.end(),
                     {0x00, 0x00, 0x01, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x00});
         s.Send(Packet(data));
       },
       {"value 42"},
       true,
       std::span<const Item>(&kSpeedItem, 1)},
      {"the worked alternative reply refused",
       [](PeerSession& s, std::uint16_t seq) {
         Bytes data = ResponseData(kGetMultiVariables, seq, {});
         data.resize(9);
         data.insert(data.end(),
                     {0x00, 0x05, 0x01, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x00});
         s.Send(Packet(data));
       },
       {"s7plus: the PLC refused the read (return value 0x5)"},
       true,
       std::span<const Item>(&kSpeedItem, 1)},
      {"refused by its return value",
       [](PeerSession& s, std::uint16_t seq) {
         Bytes data = ResponseData(kGetMultiVariables, seq, {});
         data.resize(9);
         data.insert(data.end(), {0x00, 0x05, 0x02, 0x00, 0x08, 0x7F, 0x00, 0x00});
         s.Send(Packet(data));
       },
       {"s7plus: the PLC refused the read (return value 0x5)",
        "s7plus: the PLC refused the read (return value 0x5)"},
       true},
      {"type mismatch, then skipped",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(Packet(ResponseData(kGetMultiVariables, seq,
                                    {0x00, 0x00, 0x08, 0x05, 0x00, 0x00, 0x08, 0x01})));
       },
       {"s7plus: type mismatch: requested int (0x07) but got datatype 0x08",
        "s7plus: skipped after decode error at item 0"},
       true},
      {"version 3 with its digest",
       [&](PeerSession& s, std::uint16_t seq) {
         Bytes data = digest;
         const Bytes plain = ResponseData(kGetMultiVariables, seq,
                                          {0x00, 0x00, 0x07, 0x00, 0x05, 0x00, 0x00, 0x08, 0x05});
         data.insert(data.end(), plain.begin(), plain.end());
         s.Send(Packet(data, kVersionIntegrity));
       },
       {"value 5", "value 5"},
       true},
      {"keep-alives before the response",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(kKeepAlive);
         s.Send(kKeepAlive);
         s.Send(Packet(ResponseData(kGetMultiVariables, seq,
                                    {0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x08, 0x02})));
       },
       {"value 1", "value 2"},
       true},
      {"header too short",
       [](PeerSession& s, std::uint16_t) {
         s.Send(Packet({0x32, 0x00, 0x00}));
       },
       {"s7plus: response data part too short (3 bytes)",
        "s7plus: response data part too short (3 bytes)"},
       true},
      {"another sequence number (a late reply)",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(Packet(
             ResponseData(kGetMultiVariables, static_cast<std::uint16_t>(seq - 1), kFortyTwo)));
       },
       {"s7plus: response (function 0x054c, sequence 1) does not answer the request (function "
        "0x054c, sequence 2)",
        "s7plus: response (function"},
       false},
      {"another function",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(Packet(ResponseData(kCreateObject, seq, kFortyTwo)));
       },
       {"s7plus: response (function 0x04ca, sequence 2)", "s7plus: response (function 0x04ca"},
       false},
      {"data length past the telegram",
       [](PeerSession& s, std::uint16_t) {
         s.Send(isotcp::DataPacket(Bytes{0x72, 0x02, 0x00, 0x40, 0x32, 0x00}));
       },
       {"s7plus: data length 64 exceeds telegram (6 bytes)",
        "s7plus: data length 64 exceeds telegram (6 bytes)"},
       false},
      {"not a telegram",
       [](PeerSession& s, std::uint16_t) {
         s.Send(isotcp::DataPacket(Bytes{0x32, 0x03, 0x00, 0x00}));
       },
       {"s7plus: not an S7CommPlus telegram (id 0x32)", "s7plus: not an S7CommPlus"},
       false},
      {"cut reply",
       [](PeerSession& s, std::uint16_t seq) {
         s.SendCut(Packet(ResponseData(kGetMultiVariables, seq, kFortyTwo)), 12);
       },
       {"s7plus: reading TPKT body: ", "s7plus: reading TPKT body: "},
       false},
      {"keep-alives past the deadline",
       [](PeerSession& s, std::uint16_t) {
         for (int i = 0; i < 20; ++i) {
           if (!s.Send(kKeepAlive)) return;
           s.Silence(50ms);
         }
       },
       {"s7plus: reading TPKT header: ", "s7plus: reading TPKT header: "},
       false},
      {"far longer than a read's reply",
       [](PeerSession& s, std::uint16_t seq) {
         s.Send(Packet(ResponseData(kGetMultiVariables, seq, Bytes(4000, 0x00))));
       },
       {"s7plus: TPKT length 4028 is more than the reply can hold (567)",
        "s7plus: TPKT length 4028 is more than the reply can hold (567)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      PlusHandshake(s);
      if (auto req = s.ReadTpkt()) c.answer(s, SeenOf(*req).seq);
      s.Silence(1s);
    });
    Client client(PeerConfig(peer, 500ms));
    const auto start = std::chrono::steady_clock::now();
    auto got = TextsOf(client.Read({}, c.items.empty() ? std::span<const Item>(pair) : c.items));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
    }
    EXPECT_EQ(client.Connected(), c.keeps);
    EXPECT_EQ(client.Session(), c.keeps ? kSession : 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

TEST(S7PlusClient, SessionSetupFailures) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&)> script;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"refused CR",
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x07, 0x02, 0x80, 0x00});
       },
       "s7plus: COTP connection refused (check rack/slot)"},
      {"short CreateObject response",
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(kPlusCc);
         s.ReadTpkt();
         s.Send(Packet({0x32, 0x00}, kVersionSetup));
       },
       "s7plus: session setup: s7plus: response data part too short (2 bytes)"},
      {"only keep-alives",
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(kPlusCc);
         s.ReadTpkt();
         s.Send(kKeepAlive);
         s.Silence(1s);
       },
       "s7plus: session setup: s7plus: reading TPKT header: "},
      {"the response of another request",
       [](PeerSession& s) {
         s.ReadTpkt();
         s.Send(kPlusCc);
         s.ReadTpkt();
         s.Send(Packet(ResponseData(kCreateObject, 7, {0x00})));
       },
       "s7plus: session setup: s7plus: response (function 0x04ca, sequence 7) does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      c.script(s);
      s.Silence(1s);
    });
    Client client(PeerConfig(peer, 300ms));
    auto connected = client.Connect({});
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().Message().rfind(c.error, 0), 0u) << connected.error().Message();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Session(), 0u);
    // Every item of a read gets the failure of the set-up.
    auto got = client.Read({}, std::span<const Item>(&kSpeedItem, 1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].has_value());
  }
}

// A read whose symbol cannot fit one telegram fails its items before anything is sent, and the
// link stays for the device's other tags.
TEST(S7PlusClient, ReadTooLongForOneTelegram) {
  std::atomic<int> reads = 0;
  ScriptedPeer peer([&](PeerSession& s) {
    if (!PlusHandshake(s)) return;
    while (auto req = s.ReadTpkt()) {
      ++reads;
      s.Send(Packet(ResponseData(kGetMultiVariables, SeenOf(*req).seq, kFortyTwo)));
    }
  });
  Client client(PeerConfig(peer));
  ASSERT_TRUE(client.Connect({}).has_value());
  const Item tooLong{.symbol = std::string(70000, 'a'), .type = "real"};
  auto got = TextsOf(client.Read({}, std::span<const Item>(&tooLong, 1)));
  EXPECT_EQ(got, std::vector<std::string>{
                     "s7plus: a read request of 70017 bytes does not fit one telegram"});
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(TextsOf(client.Read({}, std::span<const Item>(&kSpeedItem, 1))),
            std::vector<std::string>{"value 42"});
  EXPECT_EQ(reads.load(), 1);
}

// A rack or slot the called TSAP cannot hold fails at connect, before anything is dialled.
TEST(S7PlusClient, RackAndSlotBeyondTheTsap) {
  ScriptedPeer peer([](PeerSession& s) { PlusHandshake(s); });
  struct Case {
    int rack;
    int slot;
    std::string error;
  };
  const Case cases[] = {{8, 1, "rack must be 0-7"},
                        {-1, 1, "rack must be 0-7"},
                        {0, 32, "slot must be 0-31"},
                        {7, 31, ""}};
  for (const Case& c : cases) {
    Config config = PeerConfig(peer);
    config.rack = c.rack;
    config.slot = c.slot;
    Client client(config);
    auto connected = client.Connect({});
    if (c.error.empty()) {
      EXPECT_TRUE(connected.has_value()) << connected.error().Message();
      EXPECT_EQ(client.Settings().remoteTsap, 0x03FF);
    } else {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().Message(), c.error);
    }
  }
  EXPECT_EQ(peer.Accepted(), 1);
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
