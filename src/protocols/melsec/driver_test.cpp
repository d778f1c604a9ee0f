#include "protocols/melsec/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocols/linkstream/test_writes.hpp"
#include "protocols/melsec/test_station.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

using tarveloquin::testing::PolledTag;

TEST(MelsecDriver, DeviceSettings) {
  project::Device bare;
  bare.host = " 10.0.0.7 ";
  auto c = ConfigOf(bare);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "10.0.0.7");
  EXPECT_EQ(c->port, 5007);
  EXPECT_EQ(c->timeout, base::Duration(3s));
  bare.host = "10.0.0.7";
  EXPECT_EQ(LinkOf(bare), "10.0.0.7:5007");
  project::Device set;
  set.host = "plc";
  set.port = 6000;
  set.limits.timeoutMs = 750;
  EXPECT_EQ(ConfigOf(set)->port, 6000);
  EXPECT_EQ(ConfigOf(set)->timeout, base::Duration(750ms));
  EXPECT_EQ(LinkOf(set), "plc:6000");
  set.port = 70000;
  EXPECT_FALSE(ConfigOf(set));
}

TEST(MelsecDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = *ParseAddress("D10"), .words = 2},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return WriteTag(ctx, client, item, request);
                                  });
  EXPECT_FALSE(client.Connected());
}

project::Device MelsecDevice(std::uint16_t port) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, port, 300);
  return d;
}

TEST(MelsecDriver, TagReadsAndWrites) {
  MelsecMemory mem;
  mem.d[10] = 0x0000;
  mem.d[11] = 0x4120;
  mem.m[50] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  auto config = ConfigOf(MelsecDevice(peer.Port()));
  ASSERT_TRUE(config);
  Client client(*config);
  base::Context ctx;
  auto item = [](std::string path, std::string type) {
    auto made = ItemOf(PolledTag("t", std::move(path), std::move(type)));
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  };
  const Item d10 = item("D10", "float32"), m50 = item("m50", "bool");
  EXPECT_EQ(d10.words, 2);
  EXPECT_EQ(*ReadTag(ctx, client, d10), (std::vector<std::uint16_t>{0x0000, 0x4120}));
  EXPECT_EQ(*ReadTag(ctx, client, m50), (std::vector<std::uint16_t>{1}));
  // A bit is set by a boolean value, or by the first word when the value is not one.
  struct BitCase {
    base::Json value;
    std::vector<std::uint16_t> words;
    bool on;
  };
  const BitCase bitCases[] = {
      {false, {0}, false}, {true, {0}, true}, {7, {7}, true}, {0, {0}, false}};
  for (const BitCase& b : bitCases) {
    sources::WriteRequest request{.value = b.value, .words = b.words};
    ASSERT_TRUE(WriteTag(ctx, client, m50, request));
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.m[50], b.on) << b.value.dump();
  }
  sources::WriteRequest two{.value = 1.5, .words = {0x0000, 0x3FC0}};
  ASSERT_TRUE(WriteTag(ctx, client, d10, two));
  std::lock_guard lock(mem.mu);
  EXPECT_EQ(mem.d[11], 0x3FC0);
}

TEST(MelsecPoll, DriverPollsWritesAndReportsTheStop) {
  MelsecMemory mem;
  mem.d[100] = 0x4120;  // float32 10.0 in the codec's default word order
  mem.d[101] = 0x0000;
  mem.m[3] = true;
  auto peer = std::make_unique<testing::ScriptedPeer>([&](PeerSession& s) { ServeMelsec(s, mem); });
  const project::Device d = MelsecDevice(peer->Port());
  project::Project project;
  project.tags = {PolledTag("level", "D100", "float32"), PolledTag("run", "M3", "bool"),
                  PolledTag("count", "D300", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledMelsec(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto run = emitted.Last("run");
    return level && level->Number() == 10.0 && run && run->value == tags::AnyValue(true);
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", peer->Port()));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[2], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  {
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.d[300], 0x1234);
  }
  peer.reset();  // the station goes away
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(emitted.mu);
    return std::ranges::any_of(
        emitted.values, [](const tags::Value& v) { return v.quality == tags::kDisconnected; });
  }));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec
