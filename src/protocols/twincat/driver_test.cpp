// The driver's device settings, its words and bytes, and the registered kind on the generic
// poller against the scripted router.
#include "protocols/twincat/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "project/device.hpp"
#include "protocols/twincat/test_router.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

using tarveloquin::testing::Emitted;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

TEST(TwincatDriver, DeviceSettingsAndLink) {
  struct Case {
    std::int64_t timeoutMs;
    base::Duration want;
  };
  const Case timeouts[] = {{0, 5s}, {500, 5s}, {999, 5s}, {1500, 1s}, {2500, 2s}, {-1, 5s}};
  project::Device d;
  d.host = "10.0.0.5";
  for (const Case& c : timeouts) {
    d.limits.timeoutMs = c.timeoutMs;
    EXPECT_EQ(ConfigOf(d)->timeout, c.want) << c.timeoutMs;
  }
  auto c = ConfigOf(d);
  EXPECT_EQ(c->port, 48898);
  EXPECT_EQ(c->targetPort, 851);
  EXPECT_EQ(c->sourcePort, 33000);
  EXPECT_EQ(LinkOf(d), "10.0.0.5:48898 ams :0");
  d.targetNetId = "10.0.0.5.1.1";
  d.targetPort = 801;
  d.port = 4000;
  EXPECT_EQ(LinkOf(d), "10.0.0.5:4000 ams 10.0.0.5.1.1:801");
  EXPECT_EQ(ConfigOf(d)->targetPort, 801);
  d.targetPort = 0x10000 + 851;  // the low 16 bits
  EXPECT_EQ(ConfigOf(d)->targetPort, 851);
}

TEST(TwincatDriver, WordsToBytesNeverCut) {
  struct Case {
    std::string what;
    int width;
    std::vector<std::uint16_t> words;
    Bytes want;
    std::string error;
  };
  const Case cases[] = {
      {"int32", 4, {0x1234, 0x5678}, {0x78, 0x56, 0x34, 0x12}, ""},
      {"int16", 2, {0xBEEF}, {0xEF, 0xBE}, ""},
      {"float64", 8, {0x4024, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0x24, 0x40}, ""},
      {"bool true", 1, {0x0001}, {0x01}, ""},
      {"one byte 255", 1, {0x00FF}, {0xFF}, ""},
      {"no words", 4, {}, {}, "no value to write"},
      {"one byte 256",
       1,
       {0x0100},
       {},
       "the symbol is one byte wide and takes 0-255; the value gives 256"},
      {"one byte, two words",
       1,
       {0, 1},
       {},
       "the symbol is 1 bytes wide but the tag's data type gives 4; set the data type to match"},
      {"too few",
       4,
       {1},
       {},
       "the symbol is 4 bytes wide but the tag's data type gives 2; set the data type to match"},
      {"too many",
       2,
       {1, 2},
       {},
       "the symbol is 2 bytes wide but the tag's data type gives 4; set the data type to match"},
  };
  for (const Case& c : cases) {
    auto got = EncodeItem({.symbol = "x", .bytes = c.width}, {.words = c.words});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
}

TEST(TwincatDriver, ReadsLittleEndianIntoWords) {
  FakeRouter router;
  router.Set("MAIN.n", {0x78, 0x56, 0x34, 0x12});
  router.Set("MAIN.short", {0x01});
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  auto words = ReadItem(base::Context(), client, {.symbol = "MAIN.n", .bytes = 4});
  ASSERT_TRUE(words.has_value()) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{0x1234, 0x5678}));
  auto flag = ReadItem(base::Context(), client, {.symbol = "MAIN.short", .bytes = 1});
  EXPECT_EQ(*flag, (std::vector<std::uint16_t>{0x0001}));
  auto shortRead = ReadItem(base::Context(), client, {.symbol = "MAIN.short", .bytes = 2});
  ASSERT_FALSE(shortRead.has_value());
  EXPECT_EQ(shortRead.error().Message(), "need 2 bytes, got 1");
}

std::vector<const Item*> Pointers(const std::vector<Item>& items) {
  std::vector<const Item*> out;
  for (const Item& i : items) out.push_back(&i);
  return out;
}

// The sum reads among the requests the router saw, by their sub-request counts.
std::vector<std::uint32_t> SumReads(FakeRouter& router) {
  std::vector<std::uint32_t> out;
  for (const SeenAds& r : router.Seen()) {
    if (r.header.command == kReadWrite && TestU32(r.data, 0) == kSumRead) {
      out.push_back(TestU32(r.data, 4));
    }
  }
  return out;
}

// Several variables in one sum read: each one's result is what reading it alone gives (a symbol
// the runtime does not know keeps its own error), and after the program is rebuilt the stale
// handles are renewed as a read alone renews them.
TEST(TwincatDriver, ManyVariablesInOneSumReadKeepTheirOwnResults) {
  FakeRouter router;
  router.Set("MAIN.n", {0x78, 0x56, 0x34, 0x12});
  router.Set("MAIN.flag", {0x01});
  router.Set("GVL.fSpeed", {0x00, 0x00, 0x20, 0x41});
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  const std::vector<Item> items = {{.symbol = "MAIN.n", .bytes = 4},
                                   {.symbol = "MAIN.missing", .bytes = 2},
                                   {.symbol = "MAIN.flag", .bytes = 1},
                                   {.symbol = "GVL.fSpeed", .bytes = 4}};
  const base::Context ctx;
  for (const bool rebuilt : {false, true}) {
    SCOPED_TRACE(rebuilt ? "after a rebuild" : "first read");
    if (rebuilt) router.Rebuild();
    auto many = ReadItems(ctx, client, Pointers(items));
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    ASSERT_EQ(many->size(), items.size());
    EXPECT_EQ(SumReads(router).back(), 3u);  // the three variables with a handle
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto alone = ReadItem(ctx, client, items[i]);
      const auto& got = (*many)[i];
      ASSERT_EQ(got.has_value(), alone.has_value()) << items[i].symbol;
      if (alone) {
        EXPECT_EQ(*got, *alone) << items[i].symbol;
      } else {
        EXPECT_EQ(got.error().Message(), alone.error().Message()) << items[i].symbol;
      }
    }
    EXPECT_EQ(*(*many)[0], (std::vector<std::uint16_t>{0x1234, 0x5678}));
    EXPECT_EQ(*(*many)[2], (std::vector<std::uint16_t>{0x0001}));
    EXPECT_EQ(AdsCode((*many)[1].error()), kSymbolNotFound);
  }
}

// More variables than one sum read takes go in sums of at most 500 sub-requests, in order; a
// last one alone is an ordinary read.
TEST(TwincatDriver, ManyVariablesAreSplitAtTheRoutersLimit) {
  FakeRouter router;
  std::vector<Item> items;
  for (int i = 0; i < 1001; ++i) {
    items.push_back({.symbol = fmt::format("GVL.aValues_{}", i), .bytes = 2});
    router.Set(items.back().symbol,
               {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
  }
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 5s});
  auto many = ReadItems(base::Context(), client, Pointers(items));
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  ASSERT_EQ(many->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE((*many)[i].has_value()) << items[i].symbol << ": " << (*many)[i].error().Message();
    EXPECT_EQ(*(*many)[i], (std::vector<std::uint16_t>{static_cast<std::uint16_t>(i)}));
  }
  EXPECT_EQ(SumReads(router), (std::vector<std::uint32_t>{500, 500}));
  EXPECT_EQ(router.Seen().back().header.command, kRead);
}

// A runtime that answers the sum read with "service not supported" refuses the form: the poller
// logs it once, reads one variable per request from then on, and every tag keeps its own value or
// error. One that answers a sum read once with a passing error (0x70A, out of memory) has that
// round read one variable per request, and the sum reads go on.
TEST(TwincatDriver, OnlyARefusalOfTheSumReadTurnsToOneTagPerRequest) {
  struct Case {
    std::uint32_t code;  // the ADS error of the first sum read
    bool refuses;
  };
  for (const Case& c : {Case{0x701, true}, Case{0x70A, false}}) {
    SCOPED_TRACE(c.code);
    FakeRouter router;
    if (c.refuses) {
      router.RefuseSumRead();
    } else {
      router.FailNextSumRead(c.code);
    }
    router.Set("MAIN.fSpeed", {0x00, 0x00, 0x20, 0x41});
    router.Set("GVL.bRun", {0x01});
    ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
    const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
    project::Project project;
    project.tags = {PolledTag("speed", "MAIN.fSpeed", "float32"),
                    PolledTag("run", "GVL.bRun", "boolean"),
                    PolledTag("missing", "GVL.nMissing", "int32")};
    tarveloquin::testing::LogLines log;
    sources::Deps deps;
    deps.logf = log.Fn();
    const sources::PolledKind<Config, Item> kind = PolledTwincat();
    auto driver = sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    Emitted emitted;
    (*driver)->Start(base::Context(), emitted.Fn());
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      auto speed = emitted.Last("speed");
      auto run = emitted.Last("run");
      return speed && run && speed->Number() == 10.0 && run->quality == tags::kGood &&
             (*driver)->Status().at(0).cycles >= 3;
    }));
    (*driver)->Close();
    EXPECT_EQ(AdsError(kSymbolNotFound, "resolving symbol \"GVL.nMissing\"").Message(),
              emitted.Last("missing")->error);
    const std::string sumError = AdsError(c.code, "ReadWrite(0xF080:0x2)").Message();
    EXPECT_EQ(log.Count(fmt::format("warning twincat {}: the device refuses reads of several tags "
                                    "({}); reading one tag per request",
                                    d.name, sumError)),
              c.refuses ? 1u : 0u)
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    if (c.refuses) {
      EXPECT_EQ(SumReads(router).size(), 1u);
    } else {
      EXPECT_GE(SumReads(router).size(), 3u);
      std::lock_guard lock(emitted.mu);
      for (const tags::Value& v : emitted.values) {
        if (v.tagId != "missing") {
          EXPECT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
        }
      }
    }
  }
}

// A router that answers every sum read with the results and slots of all its items but the
// last (one result code short, as a broken peer does) is no answer: the round is read one tag
// per request, and no tag is ever published GOOD with its neighbour's bytes.
TEST(TwincatDriver, ASumReadReplyOneItemShortIsNoAnswer) {
  FakeRouter router;
  router.Set("MAIN.fSpeed", {0x00, 0x00, 0x20, 0x41});   // 10.0
  router.Set("GVL.nCounter", {0xD6, 0xFF, 0xFF, 0xFF});  // -42
  router.Set("MAIN.v03", {0xB1, 0x0B});                  // 2993
  router.SetOverride([&router](PeerSession& s, int, const SeenAds& r) {
    if (r.header.command != kReadWrite || TestU32(r.data, 0) != kSumRead) return false;
    SeenAds fewer = r;
    const std::uint32_t count = TestU32(r.data, 4) - 1;
    for (int i = 0; i < 4; ++i) fewer.data[4 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    fewer.data.resize(16 + 12 * std::size_t{count});
    s.Send(ReplyTo(r.header, router.Answer(fewer)));
    return true;
  });
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("speed", "MAIN.fSpeed", "float32"),
                  PolledTag("counter", "GVL.nCounter", "int32"),
                  PolledTag("v03", "MAIN.v03", "int16")};
  const sources::PolledKind<Config, Item> kind = PolledTwincat();
  auto driver = sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, {});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return SumReads(router).size() >= 2 && (*driver)->Status().at(0).cycles >= 3; }));
  (*driver)->Close();
  const std::map<std::string, double> want = {{"speed", 10.0}, {"counter", -42}, {"v03", 2993}};
  std::lock_guard lock(emitted.mu);
  std::map<std::string, int> good;
  for (const tags::Value& v : emitted.values) {
    ASSERT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
    EXPECT_EQ(v.Number(), want.at(v.tagId)) << v.tagId;
    ++good[v.tagId];
  }
  EXPECT_EQ(good.size(), want.size());
}

// The registered kind on the generic poller: a REAL, a BOOL and a DINT read, a write through the
// driver, and DISCONNECTED once the router goes away.
TEST(TwincatDriver, PollsWritesAndReportsTheStop) {
  FakeRouter router;
  router.Set("MAIN.fSpeed", {0x00, 0x00, 0x20, 0x41});
  router.Set("GVL.bRun", {0x01});
  router.Set("GVL.Counter", {0, 0, 0, 0});
  auto peer = std::make_unique<ScriptedPeer>([&](PeerSession& s) { router.Serve(s); });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer->Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("speed", " MAIN.fSpeed ", "float32"),
                  PolledTag("run", "GVL.bRun", "boolean"),
                  PolledTag("count", "GVL.Counter", "int32")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledTwincat(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto speed = emitted.Last("speed");
    auto run = emitted.Last("run");
    return speed && run && speed->Number() == 10.0 && run->quality == tags::kGood;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{} ams :0", d.port));
  // The connect was a ReadDeviceInfo.
  EXPECT_EQ(router.Seen().at(0).header.command, kReadDeviceInfo);

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{
      .tag = project.tags[2], .value = 305419896, .words = {0x1234, 0x5678}};
  ASSERT_TRUE(writer->Write(base::Context().WithTimeout(5s), request).has_value());
  EXPECT_EQ(*router.Get("GVL.Counter"), (Bytes{0x78, 0x56, 0x34, 0x12}));

  peer.reset();
  EXPECT_TRUE(emitted.WaitForQuality("speed", tags::kDisconnected));
  (*driver)->Close();
}

// A host name without a target Net Id never connects: the tags get DISCONNECTED with the reason.
TEST(TwincatDriver, NoDerivableNetIdNeverConnects) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, 1, 1000);
  d.host = "plc1";
  project::Project project;
  project.tags = {PolledTag("speed", "MAIN.fSpeed", "float32")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledTwincat(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(emitted.WaitForQuality("speed", tags::kDisconnected));
  (*driver)->Close();
  EXPECT_NE((*driver)->Status().at(0).lastError.find("no \"targetNetId\" given"), std::string::npos)
      << (*driver)->Status().at(0).lastError;
}

// A connection test names the runtime's own device name: its control characters escaped, so a
// hostile name can neither start a line of its own nor drive a terminal.
TEST(TwincatDriver, AConnectionTestShowsTheDeviceNameEscaped) {
  FakeRouter router;
  router.SetOverride([](PeerSession& s, int, const SeenAds& r) {
    if (r.header.command != kReadDeviceInfo) return false;
    Bytes out = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F};
    const std::string name("P\nx\x1b[2J\x7f", 8);
    out.insert(out.end(), name.begin(), name.end());
    out.resize(24, 0);
    s.Send(ReplyTo(r.header, out));
    return true;
  });
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
  project::Project project;
  auto driver = tarveloquin::testing::NewPolledDriver(PolledTwincat(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  auto probed = tarveloquin::testing::ProbeOnItsLink(**driver, d.id, 5s);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what, "ReadDeviceInfo (P\\nx\\x1b[2J\\x7f 3.1.4024)");
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
