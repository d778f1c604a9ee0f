// DCP Set services: the blocks on the wire, the station's verdict, the name rules, and the cached
// device after a Set, against a station on an in-memory segment.
#include "protocols/profinet/set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "protocols/profinet/client.hpp"
#include "protocols/profinet/test_station.hpp"
#include "protocols/rawlink/mem.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;

const Mac kSetMac = {0x00, 0x1b, 0x1b, 0x00, 0x01, 0x0a};
const Mac kOtherMac = {0x00, 0x1b, 0x1b, 0x00, 0x01, 0x0b};

Bytes SetHex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

// A station that answers Gets with its record and Sets with a Control/Response block carrying
// `error`; it keeps the blocks of each Set request as they came over the wire. With `spoofFrom`
// set, each Set answer is first sent with the source `spoofFrom` and an "ok" verdict.
class SetStation {
 public:
  SetStation(rawlink::MemSwitch& sw, Mac mac, std::uint8_t error,
             std::optional<Mac> spoofFrom = std::nullopt)
      : mac_(mac), error_(error), spoof_(spoofFrom), link_(sw.Attach(mac)), stop_(base::Context()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SetStation() {
    stop_.Cancel();
    thread_.join();
  }
  std::vector<Bytes> SetBlocks() {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const Bytes& p : sets_) out.emplace_back(p.begin() + 12, p.end());
    return out;
  }
  // The whole DCP payloads of the Set requests.
  std::vector<Bytes> SetPayloads() {
    std::lock_guard lock(mu_);
    return sets_;
  }

 private:
  void Run() {
    for (;;) {
      auto frame = link_->Receive(stop_.Get(), std::chrono::hours(1));
      if (!frame) return;
      auto payload = DcpPayloadOf(*frame);
      if (!payload || frame->dst != mac_) continue;
      auto req = DecodeDCP(*payload);
      if (!req || req->header.serviceType != kRequest || req->header.frameId != kGetSetId) continue;
      DcpHeader h = req->header;
      h.serviceType = kResponseOk;
      if (h.serviceId == kServiceGet) {
        const StationSetup s{mac_, "plc-old", "10.0.0.9"};
        (void)link_->Send(frame->src, mac_, kDcpType, EncodeDCP(h, StationBlocks(s), true));
        continue;
      }
      {
        std::lock_guard lock(mu_);
        sets_.emplace_back(payload->begin(), payload->end());
      }
      const Block& b = req->blocks.at(0);
      if (spoof_) {
        (void)link_->Send(frame->src, *spoof_, kDcpType,
                          EncodeDCP(h, {Block{5, 4, 0, {b.option, b.sub, 0}}}, false));
      }
      (void)link_->Send(frame->src, mac_, kDcpType,
                        EncodeDCP(h, {Block{5, 4, 0, {b.option, b.sub, error_}}}, false));
    }
  }

  Mac mac_;
  std::uint8_t error_;
  std::optional<Mac> spoof_;
  std::shared_ptr<rawlink::MemLink> link_;
  base::CancelSource stop_;
  std::mutex mu_;
  std::vector<Bytes> sets_;
  std::thread thread_;
};

Config SetConfig(const std::string& segment) {
  Config c;
  c.interface = segment;
  c.mac = rawlink::MacString(kSetMac);
  c.timeout = 300ms;
  return c;
}

TEST(ProfinetSet, BlocksOnTheWire) {
  rawlink::TestSegment seg("pn-set-wire");
  SetStation station(seg.Switch(), kSetMac, 0);
  Client c(SetConfig("pn-set-wire"));
  const base::Context ctx;
  ASSERT_TRUE(c.SetStationName(ctx, "plc-1", true));
  ASSERT_TRUE(c.Signal(ctx));
  ASSERT_TRUE(c.FactoryReset(ctx));
  ASSERT_TRUE(c.SetIP(ctx, "192.168.0.10", "255.255.255.0", "", false));
  ASSERT_TRUE(c.SetIP(ctx, "192.168.0.10", "255.255.255.0", "192.168.0.1", true));
  const std::vector<Bytes> want = {
      SetHex("02 02 00 07 00 01 70 6C 63 2D 31 00"),
      SetHex("05 03 00 04 00 00 01 00"),
      SetHex("05 06 00 04 00 00 00 02"),
      SetHex("01 02 00 0E 00 00 C0 A8 00 0A FF FF FF 00 C0 A8 00 0A"),
      SetHex("01 02 00 0E 00 01 C0 A8 00 0A FF FF FF 00 C0 A8 00 01"),
  };
  EXPECT_EQ(station.SetBlocks(), want);
  // The cached device took what was set, with no further look-up.
  auto d = c.Found(ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->station, "plc-1");
  EXPECT_EQ(d->ip, "192.168.0.10");
  EXPECT_EQ(d->mask, "255.255.255.0");
  EXPECT_EQ(d->gateway, "192.168.0.1");
  EXPECT_TRUE(d->ipSet);

  // tshark's PN-DCP dissector reads the requests as Sets with nothing malformed.
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const Bytes& p : station.SetPayloads()) {
    Bytes f(kSetMac.begin(), kSetMac.end());
    f.insert(f.end(), {0x02, 0, 0, 0, 0, 1, 0x88, 0x92});
    f.insert(f.end(), p.begin(), p.end());
    f.resize(std::max<std::size_t>(f.size(), 60));
    frames.push_back({f});
  }
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, 0, dir.Path(), {tarveloquin::testing::TsharkTransport::kEthernet, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("PROFINET DCP") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no PN-DCP dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  EXPECT_NE(decoded.text.find("NameOfStation: plc-1"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("Set"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("192.168.0.10"), std::string::npos) << decoded.text;
}

TEST(ProfinetSet, RefusalsAndForeignAnswers) {
  rawlink::TestSegment seg("pn-set-refuse");
  // The station refuses ("set not possible"); a second station answers "ok" for it first.
  const Mac spoofer = kOtherMac;
  SetStation station(seg.Switch(), kSetMac, 5, spoofer);
  Client c(SetConfig("pn-set-refuse"));
  const base::Context ctx;
  ASSERT_TRUE(c.Connect(ctx));
  auto st = c.SetStationName(ctx, "plc-new", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "profinet: the device refused the set of option 2/2: set not possible");
  auto d = c.Found(ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->station, "plc-old");
  st = c.SetIP(ctx, "10.0.0.20", "255.0.0.0", "10.0.0.1", true);
  ASSERT_FALSE(st);
  d = c.Found(ctx);
  EXPECT_EQ(d->ip, "10.0.0.9");

  // Arguments refused before anything is sent.
  struct Case {
    std::string ip, mask, want;
  };
  const Case cases[] = {
      {"fe80::1", "255.255.255.0",
       "profinet: IP \"fe80::1\" or mask \"255.255.255.0\" is not an address"},
      {"10.0.0.1", "", "profinet: IP \"10.0.0.1\" or mask \"\" is not an address"},
      {"10.0.0", "255.0.0.0", "profinet: IP \"10.0.0\" or mask \"255.0.0.0\" is not an address"},
  };
  const std::size_t before = station.SetBlocks().size();
  for (const Case& k : cases) {
    auto r = c.SetIP(ctx, k.ip, k.mask, "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.want);
  }
  auto bad = c.SetStationName(ctx, "PLC", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(station.SetBlocks().size(), before);
}

TEST(ProfinetSet, NoAnswerAndNoDevice) {
  rawlink::TestSegment seg("pn-set-none");
  Config cfg = SetConfig("pn-set-none");
  Client c(cfg);
  auto st = c.Signal(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "profinet: the device at 00:1b:1b:00:01:0a did not answer the DCP request");
}

TEST(ProfinetSet, SetResultTexts) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"ok", {Block{5, 4, 0, {2, 2, 0}}}, ""},
      {"set not possible",
       {Block{5, 4, 0, {2, 2, 5}}},
       "profinet: the device refused the set of option 2/2: set not possible"},
      {"no text",
       {Block{5, 4, 0, {2, 2, 9}}},
       "profinet: the device refused the set of option 2/2: block error 9"},
      {"in operation",
       {Block{5, 4, 0, {1, 2, 6}}},
       "profinet: the device refused the set of option 1/2: in operation, set not possible"},
      {"short block passed over",
       {Block{5, 4, 0, {2, 2}}, Block{5, 4, 0, {1, 2, 1}}},
       "profinet: the device refused the set of option 1/2: option not supported"},
      {"another block first", {Block{2, 2, 0, {1, 2, 3}}, Block{5, 4, 0, {2, 2, 0}}}, ""},
      {"no result",
       {Block{2, 2, 0, {1, 2, 3}}},
       "profinet: the device answered the set without a result"},
      {"nothing", {}, "profinet: the device answered the set without a result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = SetResult(c.blocks);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  // Decoded from the wire: a Set response's Control/Response block has no info word.
  auto f = DecodeDCP(SetHex("FE FD 04 01 00 00 00 01 00 00 00 08 05 04 00 03 02 02 05 00"));
  ASSERT_TRUE(f);
  auto st = SetResult(f->blocks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "profinet: the device refused the set of option 2/2: set not possible");
}

TEST(ProfinetSet, StationNameRules) {
  auto label = [](std::string_view l) {
    return "profinet: label \"" + std::string(l) + "\" of the station name is not allowed";
  };
  auto chr = [](std::string_view q) {
    return "profinet: station name character " + std::string(q) +
           " is not allowed (lower-case letters, digits and hyphens)";
  };
  const std::string kLength = "profinet: a station name is 1 to 240 characters";
  const std::string kPort = "profinet: a station name must not look like port-xyz";
  const std::string kIp = "profinet: a station name must not be an IP address";
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"plc-1.cell-a", ""},
      {"plc-1", ""},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(48, 'd'),
       ""},  // 240 bytes
      {std::string(241, 'a'), kLength},
      {"", kLength},
      {"-plc", label("-plc")},
      {"plc-", label("plc-")},
      {"plc..a", label("")},
      {".plc", label("")},
      {"plc.", label("")},
      {std::string(64, 'a'), label(std::string(64, 'a'))},
      {std::string(63, 'a'), ""},
      {"PLC", chr("'P'")},
      {"plc_1", chr("'_'")},
      {"plc 1", chr("' '")},
      {"pl\x01", chr("'\\x01'")},
      {"pl\xc3\xa4", chr("'\xc3\xa4'")},
      {"pl\xff", chr("'\\xff'")},
      {"-PLC", label("-PLC")},  // the label rule comes first
      {"port-123", kPort},
      {"port-abc", kPort},
      {"a.port-abc", kPort},
      {"port-1234", ""},
      {"port-12", ""},
      {"192.168.0.1", kIp},
      {"192.168.0", ""},
      {"1.2.3.4.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidStationName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
