// The driver's device settings, its words and bytes, and the registered kind on the generic
// poller against the scripted router.
#include "protocols/twincat/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "project/device.hpp"
#include "protocols/twincat/test_router.hpp"
#include "support/emitted.hpp"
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

}  // namespace
}  // namespace tarveloquin::protocols::twincat
