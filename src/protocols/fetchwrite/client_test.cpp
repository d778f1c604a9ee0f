// The client against a scripted CP (no packaged Fetch/Write peer exists): acknowledgements, PLC
// errors, identifiers and lengths a CP may get wrong, and what each does to the connection.
#include "protocols/fetchwrite/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "protocols/fetchwrite/test_cp.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

Config FwLocal(std::uint16_t port, base::Duration timeout = 2s) {
  return {.host = "127.0.0.1", .port = port, .timeout = timeout};
}

TEST(FetchWriteClient, FetchAndWriteAcknowledged) {
  ScriptedCp cp([](const Bytes& req) {
    if (req[5] == kOpFetch && req[13] == 2) return FwAck(kOpFetchAck, 0, {0x12, 0x34, 0x56, 0x78});
    if (req[5] == kOpFetch && req[13] == 1) return FwAck(kOpFetchAck, 0);      // no data at all
    if (req[5] == kOpFetch) return FwAck(kOpFetchAck, 0, {0xAA, 0xBB, 0xCC});  // more than asked
    return FwAck(kOpWriteAck, 0);
  });
  Client client(FwLocal(cp.Port()));
  base::Context ctx;
  auto two = client.Fetch(ctx, kDataBlock, 7, 300, 2);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(*two, (Bytes{0x12, 0x34, 0x56, 0x78}));
  auto none = client.Fetch(ctx, kFlags, 0, 0, 1);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto fewer = client.Fetch(ctx, kInputs, 0, 0, 4);  // bytes: 3 instead of 4, returned whole
  ASSERT_TRUE(fewer.has_value()) << fewer.error().Message();
  EXPECT_EQ(*fewer, (Bytes{0xAA, 0xBB, 0xCC}));
  const std::uint8_t data[] = {0x12, 0x34};
  auto wrote = client.Write(ctx, kDataBlock, 1, 0, 1, data);
  EXPECT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(cp.Accepted(), 1);
  const auto requests = cp.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], BuildHeader(kOpFetch, kDataBlock, 7, 300, 2));
  EXPECT_EQ(requests[3], BuildWrite(kDataBlock, 1, 0, 1, data));
}

// Data the CP sends beyond what was asked comes back whole as long as the request could be
// answered with it: two bytes a unit asked (a CP may count counters or bytes as words) and the
// spare; one byte past that drops the connection unread.
TEST(FetchWriteClient, LongerRepliesUpToTheBoundComeBackWhole) {
  struct Case {
    std::string name;
    std::uint8_t area;
    int length;
    std::size_t dataBytes;
    bool whole;
  };
  const Case cases[] = {
      {"DB words, more than asked", kDataBlock, 2, 6, true},
      {"counters counted as words", kCounters, 2, 4, true},
      {"flag bytes counted as words", kFlags, 4, 8, true},
      {"at the bound", kDataBlock, 2, 2 * 2 + kReplySlack, true},
      {"one past the bound", kDataBlock, 2, 2 * 2 + kReplySlack + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.dataBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ScriptedCp cp([&](const Bytes&) { return FwAck(kOpFetchAck, 0, data); });
    Client client(FwLocal(cp.Port()));
    auto got = client.Fetch({}, c.area, 0, 10, c.length);
    EXPECT_EQ(client.Connected(), c.whole);
    if (!c.whole) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message().rfind("fetchwrite: TPKT length ", 0), 0u)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, data);
  }
}

// A PLC error or an unexpected op code keeps the connection; a reply that is no acknowledgement
// (short, another identifier, longer than the request can be answered with) or none at all drops
// it.
TEST(FetchWriteClient, RefusalsKeepTheLinkBrokenRepliesDropIt) {
  struct Case {
    std::string name;
    Bytes reply;  // empty: silence
    std::string error;
    bool keeps;
  };
  const Case cases[] = {
      {"no data", FwAck(kOpFetchAck, 0x01),
       "fetchwrite: PLC error 0x01: no data / area does not exist", true},
      {"length", FwAck(kOpFetchAck, 0x02),
       "fetchwrite: PLC error 0x02: requested block too small / length error", true},
      {"ORG format", FwAck(kOpFetchAck, 0x03),
       "fetchwrite: PLC error 0x03: wrong ORG format / area not allowed", true},
      {"no ORG", FwAck(kOpFetchAck, 0x04), "fetchwrite: PLC error 0x04: no valid ORG block", true},
      {"not ready", FwAck(kOpFetchAck, 0x05),
       "fetchwrite: PLC error 0x05: PLC not in a state to respond", true},
      {"unknown error", FwAck(kOpFetchAck, 0x09), "fetchwrite: PLC error 0x09", true},
      {"write ack to a fetch", FwAck(kOpWriteAck, 0),
       "fetchwrite: expected FETCH ack, got opcode 0x04", true},
      {"S7",
       [] {
         Bytes b = FwAck(kOpFetchAck, 0, {1, 2});
         b[1] = '7';
         return b;
       }(),
       "fetchwrite: bad response id 0x5337", false},
      {"short ack", Bytes(15, 0x53), "fetchwrite: response header too short (15 bytes)", false},
      {"far longer than asked", FwAck(kOpFetchAck, 0, Bytes(100, 0xAB)),
       "fetchwrite: TPKT length 123 is more than the reply can hold (43)", false},
      {"silence", {}, "fetchwrite: reading TPKT header: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCp cp([&](const Bytes&) { return c.reply; });
    Client client(FwLocal(cp.Port(), 300ms));
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Fetch({}, kDataBlock, 1, 0, 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    EXPECT_EQ(client.Connected(), c.keeps);
    if (c.reply.empty()) {
      EXPECT_TRUE(base::IsTimeout(got.error()));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
  }
}

// A WRITE's PLC error keeps the connection: the next request goes over the same one.
TEST(FetchWriteClient, WriteErrorKeepsTheConnection) {
  std::atomic<int> n{0};
  ScriptedCp cp([&](const Bytes& req) {
    if (n++ == 0) return FwAck(kOpWriteAck, 0x02);
    if (req[5] == kOpWrite) return FwAck(kOpFetchAck, 0);
    return FwAck(kOpFetchAck, 0, {0, 5});
  });
  Client client(FwLocal(cp.Port()));
  const std::uint8_t data[] = {0, 1};
  auto refused = client.Write({}, kDataBlock, 1, 0, 1, data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "fetchwrite: PLC error 0x02: requested block too small / length error");
  auto odd = client.Write({}, kDataBlock, 1, 0, 1, data);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "fetchwrite: expected WRITE ack, got opcode 0x06");
  EXPECT_TRUE(client.Fetch({}, kDataBlock, 1, 0, 1).has_value());
  EXPECT_EQ(cp.Accepted(), 1);
}

TEST(FetchWriteClient, ConnectionRequestAndRefusal) {
  std::mutex mu;
  PeerBytes cr;
  ScriptedPeer refusing([&](PeerSession& s) {
    auto got = s.ReadTpkt();
    if (!got) return;
    {
      std::lock_guard lock(mu);
      cr = *got;
    }
    PeerBytes dr = kFwCc;
    dr[5] = 0xE0;
    s.Send(dr);
    s.Silence(500ms);
  });
  Client client(FwLocal(refusing.Port()));
  auto got = client.Connect({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "fetchwrite: COTP connection refused (check TSAPs)");
  EXPECT_FALSE(client.Connected());
  std::lock_guard lock(mu);
  EXPECT_EQ(cr, isotcp::ConnectRequest(0x0100, 0x0200));
}

// Bad arguments and numbers the header cannot carry fail before any traffic: an unconnected
// client does not dial.
TEST(FetchWriteClient, ArgumentChecksSendNothing) {
  ScriptedCp cp([](const Bytes&) { return FwAck(kOpFetchAck, 0); });
  Client client(FwLocal(cp.Port()));
  const std::uint8_t data[] = {1, 2};
  struct Case {
    std::string name;
    base::Status got;
    std::string error;
  };
  auto status = [](base::Result<Bytes> r) -> base::Status {
    return r ? base::Status{} : base::Fail(std::move(r.error()));
  };
  const Case cases[] = {
      {"area 0", status(client.Fetch({}, 0, 0, 0, 1)), "fetchwrite: invalid area 0x00"},
      {"area 9", status(client.Fetch({}, 9, 0, 0, 1)), "fetchwrite: invalid area 0x09"},
      {"length 0", status(client.Fetch({}, kFlags, 0, 0, 0)),
       "fetchwrite: length must be positive"},
      {"DB256", status(client.Fetch({}, kDataBlock, 256, 0, 1)),
       "fetchwrite: data block 256 is outside 0-255"},
      {"start past the field", status(client.Fetch({}, kFlags, 0, 65536, 1)),
       "fetchwrite: start 65536 is outside 0-65535"},
      {"write area 9", client.Write({}, 9, 0, 0, 1, data), "fetchwrite: invalid area 0x09"},
      {"write no data", client.Write({}, kFlags, 0, 0, 1, {}), "fetchwrite: nothing to write"},
      {"write length 0", client.Write({}, kFlags, 0, 0, 0, data), "fetchwrite: nothing to write"},
      {"write DB256", client.Write({}, kDataBlock, 256, 0, 1, data),
       "fetchwrite: data block 256 is outside 0-255"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.error) << c.name;
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(cp.Accepted(), 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
