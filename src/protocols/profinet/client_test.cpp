// The DCP client on an in-memory segment, against simulated stations.
#include "protocols/profinet/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.hpp"
#include "protocols/profinet/test_station.hpp"
#include "protocols/rawlink/mem.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;

const Mac kMacA = {0x00, 0x1b, 0x1b, 0x00, 0x00, 0x0a};
const Mac kMacB = {0x00, 0x1b, 0x1b, 0x00, 0x00, 0x0b};

Config SegmentConfig(const std::string& segment) {
  Config c;
  c.interface = segment;
  c.discoverWait = 100ms;
  c.timeout = 300ms;
  return c;
}

TEST(ProfinetClient, FindsTheDeviceByMacNameOrIp) {
  rawlink::TestSegment seg("pn-find");
  SimStation a(seg.Switch(), {kMacA, "plc-a", "10.0.0.5"});
  SimStation b(seg.Switch(), {kMacB, "plc-b", "10.0.0.5", "", {}, false, 30ms});
  struct Case {
    const char* name;
    std::string station, mac, ip;
    std::string wantMac;
    int identifies;  // requests station a saw
  };
  const Case cases[] = {
      {"by MAC, the name unused", "plc-b", "00-1B-1B-00-00-0A", "", "00:1b:1b:00:00:0a", 0},
      {"by name", "plc-b", "", "", "00:1b:1b:00:00:0b", 1},
      {"by IP, the later answer wins", "", "", "10.0.0.5", "00:1b:1b:00:00:0b", 1},
  };
  int seenBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = SegmentConfig("pn-find");
    cfg.station = c.station;
    cfg.mac = c.mac;
    cfg.ip = c.ip;
    Client client(cfg);
    ASSERT_TRUE(client.Connect(base::Context()));
    auto d = client.Found(base::Context());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mac, c.wantMac);
    EXPECT_EQ(d->ip, "10.0.0.5");
    EXPECT_EQ(d->vendorId, 0x002A);
    EXPECT_EQ(a.Identifies() - seenBefore, c.identifies);
    seenBefore = a.Identifies();
    EXPECT_TRUE(client.Holding(base::Context()));
    client.Close();
    EXPECT_FALSE(client.Holding(base::Context()));
  }
}

TEST(ProfinetClient, LookUpFailures) {
  rawlink::TestSegment seg("pn-fail");
  SimStation liar(seg.Switch(), {kMacA, "plc-a", "10.0.0.5", "plc-x"});
  SimStation spoofed(seg.Switch(), {kMacB, "plc-b", "10.0.0.6", "", kMacA});
  const Mac kMacC = {0x00, 0x1b, 0x1b, 0x00, 0x00, 0x0c};
  SimStation refusing(seg.Switch(), {kMacC, "plc-c", "10.0.0.7", "", {}, true});
  struct Case {
    const char* name;
    std::string station, mac, ip;
    std::string want;
  };
  const Case cases[] = {
      {"nothing configured", "", "", "",
       "profinet: the device needs a station name, a MAC or an IP"},
      {"a malformed MAC", "", "00:1b", "",
       "profinet: MAC \"00:1b\": a MAC address is six hexadecimal pairs joined by colons or "
       "hyphens, or three dotted groups of four hexadecimal digits"},
      {"nobody has the name", "plc-z", "", "",
       "profinet: no device named \"plc-z\" answered on pn-fail"},
      {"an answer naming another station", "plc-a", "", "",
       "profinet: no device named \"plc-a\" answered on pn-fail"},
      {"nobody has the IP", "", "", "10.9.9.9",
       "profinet: no device with IP 10.9.9.9 answered on pn-fail"},
      {"nobody has the MAC", "", "02:00:00:00:99:99", "",
       "profinet: the device at 02:00:00:00:99:99 did not answer the DCP request"},
      {"a Get answer from another MAC", "", "00:1b:1b:00:00:0b", "",
       "profinet: the device at 00:1b:1b:00:00:0b did not answer the DCP request"},
      {"the Get is not supported", "", "00:1b:1b:00:00:0c", "",
       "profinet: the device does not support the DCP service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = SegmentConfig("pn-fail");
    cfg.station = c.station;
    cfg.mac = c.mac;
    cfg.ip = c.ip;
    Client client(cfg);
    auto st = client.Connect(base::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(client.Holding(base::Context()));
  }
  Client unopened(SegmentConfig("pn-no-such-segment"));
  auto st = unopened.Discover(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("profinet: rawlink: opening pn-no-such-segment: ", 0), 0u)
      << st.error().Message();
}

TEST(ProfinetClient, IdentifyWindowOnTheFakeClock) {
  base::FakeClock clock;
  rawlink::TestSegment seg("pn-clock", clock);
  Config cfg = SegmentConfig("pn-clock");
  cfg.clock = &clock;
  cfg.discoverWait = 1200ms;
  Client client(cfg);
  auto sniff = seg.Switch().Attach();

  // The first window opens the link; nobody answers.
  base::Result<std::vector<Device>> found = base::Fail("not yet");
  std::thread first([&] { found = client.Discover(base::Context()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto req = sniff->Receive(base::Context(), 0ns);
  ASSERT_TRUE(req);
  auto decoded = DecodeDCP(req->Payload());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.responseDelay, 120);
  EXPECT_EQ(req->dst, kDcpMulticast);
  clock.Advance(1200ms);
  first.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  // Answers queued for the next window: a stale Xid, a wrong FrameID, one inside a VLAN tag,
  // the same station again, a second station.
  const std::uint32_t next = client.XidForTest() + 1;
  auto answer = [&](const Mac& from, std::uint16_t frameId, std::uint32_t xid, bool vlan) {
    Bytes p = EncodeDCP(DcpHeader{frameId, kServiceIdentify, kResponseOk, xid, 0},
                        StationBlocks({from, "s", "10.0.0.1"}), true);
    if (vlan) p.insert(p.begin(), {0x20, 0x05, 0x88, 0x92});
    auto link = seg.Switch().Attach(from);
    ASSERT_TRUE(link->Send(req->src, {}, vlan ? kVlanType : kDcpType, p));
  };
  answer(kMacA, kIdentifyResponseId, next - 1, false);
  answer(kMacA, kGetSetId, next, false);
  answer(kMacA, kIdentifyResponseId, next, true);
  answer(kMacA, kIdentifyResponseId, next, false);
  answer(kMacB, kIdentifyResponseId, next, false);
  std::thread second([&] { found = client.Discover(base::Context()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(sniff->Receive(base::Context(), 0ns));
  clock.Advance(1200ms);
  second.join();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].mac, "00:1b:1b:00:00:0a");
  EXPECT_EQ((*found)[1].mac, "00:1b:1b:00:00:0b");

  // A 5 ms window asks for a response delay of one unit.
  cfg.discoverWait = 5ms;
  Client quick(cfg);
  std::thread third([&] { (void)quick.Discover(base::Context()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto quickReq = sniff->Receive(base::Context(), 0ns);
  clock.Advance(5ms);
  third.join();
  ASSERT_TRUE(quickReq);
  EXPECT_EQ(DecodeDCP(quickReq->Payload())->header.responseDelay, 1);
}

// A look-up that failed because the link failed under it is tried once more, on a new link.
TEST(ProfinetClient, ConnectTriesAgainOnANewLinkWhenTheLinkFailed) {
  base::FakeClock clock;
  rawlink::TestSegment seg("pn-retry", clock);
  Config cfg = SegmentConfig("pn-retry");
  cfg.clock = &clock;
  cfg.station = "plc-a";
  Client client(cfg);
  auto sniff = seg.Switch().Attach();
  base::Status connected = base::Fail("not yet");
  std::jthread connecting([&] { connected = client.Connect(base::Context()); });

  // The first Identify is sent, then its link fails while it waits for answers.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto first = sniff->Receive(base::Context(), 0ns);
  ASSERT_TRUE(first);
  ASSERT_EQ(seg.Switch().Opened().size(), 1u);
  (void)seg.Switch().Opened()[0]->Close();

  // The second look-up opens a new link and its Identify is answered.
  base::Result<rawlink::Frame> second = base::Fail("no second Identify");
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    second = sniff->Receive(base::Context(), 0ns);
    return second.has_value();
  })) << second.error().Message();
  EXPECT_NE(second->src, first->src);
  auto asked = DecodeDCP(second->Payload());
  ASSERT_TRUE(asked);
  auto station = seg.Switch().Attach(kMacA);
  ASSERT_TRUE(station->Send(
      second->src, {}, kDcpType,
      EncodeDCP(DcpHeader{kIdentifyResponseId, kServiceIdentify, kResponseOk, asked->header.xid, 0},
                StationBlocks({kMacA, "plc-a", "10.0.0.5"}), true)));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the answer is taken; the window runs on
  clock.Advance(cfg.discoverWait);
  connecting.join();
  ASSERT_TRUE(connected) << connected.error().Message();
  auto found = client.Found(base::Context());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mac, "00:1b:1b:00:00:0a");
}

TEST(ProfinetClient, XidsStartAtRandomAndGrow) {
  rawlink::TestSegment seg("pn-xid");
  Client one(SegmentConfig("pn-xid"));
  Client two(SegmentConfig("pn-xid"));
  EXPECT_NE(one.XidForTest(), two.XidForTest());
  const std::uint32_t before = one.XidForTest();
  (void)one.Discover(base::Context());
  EXPECT_EQ(one.XidForTest(), before + 1);
}

TEST(ProfinetClient, LinkFailureDropsTheLinkAndTheDevice) {
  rawlink::TestSegment seg("pn-drop");
  SimStation a(seg.Switch(), {kMacA, "plc-a", "10.0.0.5"});
  Config cfg = SegmentConfig("pn-drop");
  cfg.mac = "00:1b:1b:00:00:0a";
  Client client(cfg);
  ASSERT_TRUE(client.Connect(base::Context()));
  ASSERT_EQ(seg.Switch().Opened().size(), 1u);
  (void)seg.Switch().Opened()[0]->Close();  // the link fails under the client
  EXPECT_FALSE(client.Holding(base::Context()));
  // The next exchange opens a new link and finds the device again.
  ASSERT_TRUE(client.Connect(base::Context()));
  EXPECT_TRUE(client.Holding(base::Context()));
  ASSERT_EQ(seg.Switch().Opened().size(), 1u);
  EXPECT_EQ(rawlink::MacString(seg.Switch().Opened()[0]->MAC()), "02:00:00:00:00:02");
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
