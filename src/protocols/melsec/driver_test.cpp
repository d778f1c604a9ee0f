#include "protocols/melsec/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocols/linkstream/test_read_many.hpp"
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
  auto c = Driver().config(bare);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "10.0.0.7");
  EXPECT_EQ(c->port, 5007);
  EXPECT_EQ(c->timeout, base::Duration(3s));
  bare.host = "10.0.0.7";
  EXPECT_EQ(Driver().link(bare), "10.0.0.7:5007");
  project::Device set;
  set.host = "plc";
  set.port = 6000;
  set.limits.timeoutMs = 750;
  EXPECT_EQ(Driver().config(set)->port, 6000);
  EXPECT_EQ(Driver().config(set)->timeout, base::Duration(750ms));
  EXPECT_EQ(Driver().link(set), "plc:6000");
  set.port = 70000;
  EXPECT_FALSE(Driver().config(set));
}

TEST(MelsecDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = *ParseAddress("D10"), .words = 2},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return Driver().write(ctx, client, item, request);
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
  auto config = Driver().config(MelsecDevice(peer.Port()));
  ASSERT_TRUE(config);
  Client client(*config);
  base::Context ctx;
  auto item = [](std::string path, std::string type) {
    auto made = Driver().item(PolledTag("t", std::move(path), std::move(type)));
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  };
  const Item d10 = item("D10", "float32"), m50 = item("m50", "bool");
  EXPECT_EQ(d10.words, 2);
  EXPECT_EQ(*Driver().read(ctx, client, d10), (std::vector<std::uint16_t>{0x0000, 0x4120}));
  EXPECT_EQ(*Driver().read(ctx, client, m50), (std::vector<std::uint16_t>{1}));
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
    ASSERT_TRUE(Driver().write(ctx, client, m50, request));
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.m[50], b.on) << b.value.dump();
  }
  sources::WriteRequest two{.value = 1.5, .words = {0x0000, 0x3FC0}};
  ASSERT_TRUE(Driver().write(ctx, client, d10, two));
  std::lock_guard lock(mem.mu);
  EXPECT_EQ(mem.d[11], 0x3FC0);
}

Item TagItem(std::string path, std::string type) {
  return linkstream::TagItem(Driver(), std::move(path), std::move(type));
}

// Several tags in random reads give what a read of each alone gives: words, double words, bits
// of bit devices read as words, and a tag wider than a double word read alone. A device the
// station refuses keeps its own end code, and later rounds read it alone.
TEST(MelsecReadMany, EqualsReadsOfEachTagAlone) {
  MelsecMemory mem;
  mem.d[10] = 0x0000;
  mem.d[11] = 0x4120;
  mem.d[20] = 0xBEEF;
  for (std::uint32_t i = 0; i < 4; ++i) mem.d[30 + i] = static_cast<std::uint16_t>(0x1111 * i);
  mem.m[50] = true;
  mem.m[63] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  const std::vector<Item> items = {
      TagItem("D10", "float32"), TagItem("M50", "bool"), TagItem("D20", "uint16"),
      TagItem("R5", "uint16"),   TagItem("M63", "bool"), TagItem("D30", "float64"),
      TagItem("M64", "bool"),    TagItem("M49", "bool"), TagItem("D11", "int16")};
  EXPECT_EQ(linkstream::WordsText(Driver().read(base::Context(), client, items[3])),
            "error melsec: end code 0x4031: device number out of range");
  // The first round's random read is refused for R5, so each of its tags is read alone; from
  // then on R5 and the float64 are read alone beside one random read.
  linkstream::ExpectManyEqualsAlone(Driver(), client, items,
                                    [&] {
                                      std::lock_guard lock(mem.mu);
                                      return mem.requests;
                                    },
                                    {1 + 1 + 8, 1 + 2});
  EXPECT_TRUE(client.Connected());
}

// More points than one random read carries go in several, none over the limit.
TEST(MelsecReadMany, SplitsAtTheRandomReadLimit) {
  MelsecMemory mem;
  std::vector<Item> items;
  for (int i = 0; i < 150; ++i) {
    mem.d[static_cast<std::uint32_t>(i)] = static_cast<std::uint16_t>(i * 7);
    items.push_back(TagItem(fmt::format("D{}", i), "uint16"));
  }
  for (int i = 0; i < 100; ++i) {
    mem.d[1000 + 2 * static_cast<std::uint32_t>(i)] = static_cast<std::uint16_t>(i);
    items.push_back(TagItem(fmt::format("D{}", 1000 + 2 * i), "uint32"));
  }
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  auto requests = [&] {
    std::lock_guard lock(mem.mu);
    return mem.requests;
  };
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, requests, {2});
  std::lock_guard lock(mem.mu);
  EXPECT_EQ(mem.randomPoints, (std::vector<int>{192, 58}));
}

// A random read answered with data of another length (a spoiled reply) has its tags read alone
// that round only: the next round reads them in one random read again.
TEST(MelsecReadMany, ASpoiledAnswerIsReadAloneThatRoundOnly) {
  MelsecMemory mem;
  mem.d[10] = 0x1234;
  mem.d[20] = 0xBEEF;
  mem.spoilRandom = 1;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  const std::vector<Item> items = {TagItem("D10", "uint16"), TagItem("D20", "uint16")};
  linkstream::ExpectManyEqualsAlone(Driver(), client, items,
                                    [&] {
                                      std::lock_guard lock(mem.mu);
                                      return mem.requests;
                                    },
                                    {1 + 2, 1});
}

// A station that does not take random reads (end code 0xC059) is read one tag per request, with
// one log line, and every value arrives.
TEST(MelsecPoll, AStationThatRefusesRandomReadsIsReadOneTagPerRequest) {
  MelsecMemory mem;
  mem.refuseRandom = true;
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectReadOneTagPerRequest(Driver(), MelsecDevice(peer.Port()), {"D100", "M3", "R0"},
                                         "melsec: end code 0x4031: device number out of range",
                                         "melsec: end code 0xC059: command/subcommand error");
  std::lock_guard lock(mem.mu);
  EXPECT_TRUE(mem.randomPoints.empty());
}

// A station silent to random reads that answers each tag alone gets every value.
TEST(MelsecPoll, AStationSilentToRandomReadsStillReads) {
  MelsecMemory mem;
  mem.silentToRandom = true;
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectSilentToManyStillReads(Driver(), MelsecDevice(peer.Port()),
                                           {"D100", "M3", "D200"});
}

// A float64 (read alone: a random read cannot carry it) that gets no answer drops the link, and
// the values of the random read before it are kept.
TEST(MelsecPoll, ATagSilentAloneSparesTheRandomRead) {
  MelsecMemory mem;
  mem.silentD = {9000};
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectTagSilentAloneSparesTheOthers(Driver(), MelsecDevice(peer.Port()),
                                                  {"D100", "M3", "D9000"}, "float64");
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
  auto driver =
      tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()), project, d);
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
