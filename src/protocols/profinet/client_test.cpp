// The DCP client on an in-memory segment, against simulated stations.
#include "protocols/profinet/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.hpp"
#include "protocols/rawlink/mem.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;

struct StationSetup {
  Mac mac{};
  std::string name;
  std::string ip;
  std::string answerName;      // the name put in answers when not empty
  std::optional<Mac> getFrom;  // the source of Get answers when set
  bool unsupported = false;    // Get answered with ServiceType 5
  base::Duration delay{};      // before each answer
};

// Answer blocks of a station: IP, name, device id.
std::vector<Block> StationBlocks(const StationSetup& s) {
  Bytes ip(12, 0);
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(s.ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  ip[0] = static_cast<std::uint8_t>(a);
  ip[1] = static_cast<std::uint8_t>(b);
  ip[2] = static_cast<std::uint8_t>(c);
  ip[3] = static_cast<std::uint8_t>(d);
  const std::string& name = s.answerName.empty() ? s.name : s.answerName;
  return {Block{1, 2, 1, ip}, Block{2, 2, 0, Bytes(name.begin(), name.end())},
          Block{2, 3, 0, {0x00, 0x2A, 0x01, 0x01}}};
}

// A station on the segment that answers Identify and Get requests until it is destroyed.
class SimStation {
 public:
  SimStation(rawlink::MemSwitch& sw, StationSetup setup)
      : setup_(std::move(setup)), link_(sw.Attach(setup_.mac)), stop_(base::Context()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SimStation() {
    stop_.Cancel();
    thread_.join();
  }
  int Identifies() const { return identifies_; }
  int Gets() const { return gets_; }

 private:
  void Run() {
    for (;;) {
      auto frame = link_->Receive(stop_.Get(), 1h);
      if (!frame) return;
      auto payload = DcpPayloadOf(*frame);
      if (!payload) continue;
      auto req = DecodeDCP(*payload);
      if (!req || req->header.serviceType != kRequest) continue;
      DcpHeader h = req->header;
      h.serviceType = kResponseOk;
      h.responseDelay = 0;
      Mac from = setup_.mac;
      if (h.frameId == kIdentifyRequestId && h.serviceId == kServiceIdentify) {
        ++identifies_;
        const Block& filter = req->blocks.at(0);
        if (filter.option == 2 && filter.sub == 2 &&
            filter.data != Bytes(setup_.name.begin(), setup_.name.end())) {
          continue;
        }
        h.frameId = kIdentifyResponseId;
      } else if (h.frameId == kGetSetId && frame->dst == setup_.mac) {
        ++gets_;
        if (setup_.getFrom) from = *setup_.getFrom;
        if (setup_.unsupported) h.serviceType = kResponseUnsupported;
      } else {
        continue;
      }
      if (setup_.delay > base::Duration::zero()) std::this_thread::sleep_for(setup_.delay);
      (void)link_->Send(frame->src, from, kDcpType, EncodeDCP(h, StationBlocks(setup_), true));
    }
  }

  StationSetup setup_;
  std::shared_ptr<rawlink::MemLink> link_;
  base::CancelSource stop_;
  std::atomic<int> identifies_{0};
  std::atomic<int> gets_{0};
  std::thread thread_;
};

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
